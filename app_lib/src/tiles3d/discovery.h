#pragma once
/// Finding tilesets in folders and ZIP archives: clutter names, listing a folder into the files
/// to pack, the folder or archive prefix that holds tileset.json, and which files are stored.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zip_reader.h"

namespace ov::tiles3d {

/// The tileset's root document.
inline constexpr std::string_view kTilesetJson = "tileset.json";
/// The name of the 3TZ index entry.
inline constexpr std::string_view kIndexName = "@3dtilesIndex1@";

/// One file of a tileset folder: its relative name ("/"-separated), full path and size.
struct FileItem {
  std::string name;
  std::filesystem::path path;
  std::uint64_t size = 0;
};

/// True when a name is operating-system clutter to ignore (dot files, desktop.ini, thumbs.db,
/// __MACOSX).
bool junk_component(std::string_view name);

/// True when the path is a regular file (links followed) named tileset.json in any letter case.
bool is_tileset_json(const std::filesystem::path& path);

/// Appends every packable file below `folder` to `list`, depth first, names sorted byte by
/// byte; `prefix` is the relative name of `folder` (empty at the top).
std::expected<void, std::string> walk(const std::filesystem::path& folder, std::string_view prefix,
                                      std::vector<FileItem>& list);

/// The shallowest folder, at most four levels down from `folder`, that holds tileset.json.
std::optional<std::filesystem::path> find_dir_root(const std::filesystem::path& folder);

/// The prefix of the tileset inside an archive: the path before its shallowest tileset.json.
std::optional<std::string> find_zip_prefix(const platform::ZipReader& archive);

/// Opens an archive for reading, with a message for the user when it cannot be.
std::expected<platform::ZipReader, std::string> open_zip(const std::filesystem::path& path);

/// Where every entry's data begins, read from the local headers, and the first entry in archive
/// order whose header fails its check, with the failure (offsets from that entry on are not to
/// be used). Archives of many entries have their headers read on several threads.
struct HeaderScan {
  std::vector<std::uint64_t> data_offsets;
  std::optional<std::pair<std::size_t, std::string>> first_bad;
};
HeaderScan scan_headers(const platform::ZipReader& archive);

/// Whether an archive entry's name can name a file of the output: not absolute ("/x", "C:x"),
/// no ".." component, no backslash, no control character (NUL included).
bool usable_entry_name(std::string_view name);

/// What inspection says when an archive's entries were left out for their names and too few remain.
inline constexpr std::string_view kUnusableEntries =
    "This zip's entries have names that can't be used (absolute, with “..” or backslashes, or holding control "
    "characters) — no tile content to pack.";

/// Why an entry that would be packed cannot be copied into a .3tz (an unknown compression
/// method, encryption), or nothing when it can; `name` is its output name.
std::optional<std::string> copy_refusal(const platform::ZipEntry& entry, std::string_view name);

/// The name an archive entry takes in the output archive, or nothing when it is left out
/// (unusable names included).
std::optional<std::string> packable(const platform::ZipEntry& entry, std::string_view prefix);

/// True when the name's extension says its content is already compressed (stored, not deflated).
bool precompressed(std::string_view name);

/// True when `a` equals `b` ignoring ASCII letter case.
bool equals_ascii_nocase(std::string_view a, std::string_view b);

}  // namespace ov::tiles3d
