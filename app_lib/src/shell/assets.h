#pragma once
/// The interface files built into the program, stored Brotli-compressed and served from memory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace ov::shell {

/// One file as the build stores it: its path from the root ("/index.html"), its Brotli
/// stream and the size it has once decompressed.
struct EmbeddedFile {
  const char* path;
  const std::uint8_t* data;
  std::size_t size;
  std::size_t original_size;
};

/// The interface files of this build (generated from the interface's built output).
std::span<const EmbeddedFile> embedded_files();

/// The MIME type for a path by its extension ("application/octet-stream" when unknown).
std::string_view mime_type(std::string_view path);

/// One servable file, decompressed.
struct Asset {
  std::string path;
  std::string mime;
  std::string bytes;
};

/// The interface files, decompressed once, looked up by path. Any path that is not among
/// them is answered with the page "/index.html".
class AssetStore {
 public:
  /// Decompresses every file; fails when one does not decompress to its recorded size or
  /// when there is no "/index.html".
  static std::expected<AssetStore, std::string> load(std::span<const EmbeddedFile> files);

  /// The file at a path ("/assets/index.js"); the page for any other path. A query or
  /// fragment is not part of the path.
  const Asset& lookup(std::string_view path) const;

  /// How many files there are.
  std::size_t size() const { return files_.size(); }

 private:
  std::map<std::string, Asset, std::less<>> files_;
};

/// Decompresses one Brotli stream that must give exactly `expected_size` bytes.
std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> data,
                                                          std::size_t expected_size);

}  // namespace ov::shell
