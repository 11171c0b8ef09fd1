#pragma once
/// Inspection of a 3D Tiles tileset (a folder, a tileset.json file, a zip or a .3tz): what kind
/// it is, where its files are, how many and how large, its version and where it sits on the globe.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/zip_reader.h"
#include "tiles3d/discovery.h"
#include "tiles3d/tileset_json.h"

namespace ov::tiles3d {

/// A tileset's centre on the globe, in degrees.
struct Location {
  double longitude = 0;
  double latitude = 0;
};

/// A tileset in a folder: the folder that holds its tileset.json.
struct FolderSource {
  std::filesystem::path root;
  /// The folder's files as inspection listed them (`walk` order); absent: listed when packed.
  std::shared_ptr<const std::vector<FileItem>> files = nullptr;
};

/// What tells a file's state apart: its identity, size and modification time.
struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_s = 0, modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
/// The stamp of an open file, or of the file at a path; nothing when it cannot be had.
std::optional<FileStamp> file_stamp(int fd);
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

/// An archive as inspection read it: open, with its directory and local headers read, and the
/// file's stamp when it was read.
struct OpenArchive {
  platform::ZipReader reader;
  HeaderScan headers;
  std::optional<FileStamp> stamp;
};

/// A tileset inside an archive: the archive and the prefix of the tileset's entries.
struct ArchiveSource {
  std::filesystem::path path;
  std::string prefix;
  /// The archive as inspection read it; absent: opened and read when packed.
  std::shared_ptr<const OpenArchive> opened = nullptr;
};

/// What inspection knows about a tileset.
struct Info {
  std::string kind;                    ///< "tileset", "tileset-zip" or "3tz"
  std::string version;                 ///< "/asset/version" when a string, else empty
  std::optional<Location> location;    ///< absent when the tileset is not placed on the globe
  std::variant<FolderSource, ArchiveSource> source;
  std::uint64_t file_count = 0;        ///< files that will be packed (2 or more)
  std::uint64_t total_bytes = 0;       ///< their sizes on disk, or compressed sizes in an archive
};

/// What tileset.json itself says: its version and location.
struct TilesetFacts {
  std::string version;
  std::optional<Location> location;
};

/// Inspects a path that may hold a tileset; a message for the user when it does not.
std::expected<Info, std::string> inspect(const std::filesystem::path& path);

/// Parses the bytes of tileset.json (read as they come, see TilesetJsonReader) into its
/// version and location.
std::expected<TilesetFacts, std::string> read_tileset(std::span<const std::uint8_t> bytes);

/// Where the root tile of a read tileset.json sits on the globe, if it does.
std::optional<Location> root_location(const TilesetDocument& document);
/// The same for a parsed document.
std::optional<Location> root_location(const nlohmann::json& document);

}  // namespace ov::tiles3d
