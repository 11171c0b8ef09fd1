#pragma once
/// Builds small .tpkx packages byte by byte (root.json, compact-cache V2 bundles, a ZIP around
/// them), for the tests of the .tpkx reader.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/tile_package.h"

namespace ov::testing {

/// The values of a generated root.json; the defaults make a valid Web Mercator package.
struct RootOptions {
  std::string format = "PNG";
  std::string rows = "256";
  std::string cols = "256";
  std::string wkid = "102100";
  std::string latest_wkid = "3857";
  std::string origin_x = "-20037508.342787001";
  std::string origin_y = "20037508.342787001";
  std::string storage_format = "esriMapCacheStorageModeCompactV2";
  std::vector<std::uint32_t> lods = {0, 1, 2, 3, 4, 5};  ///< described levels, standard resolutions
  int min_lod = 0;
  int max_lod = 2;
};

/// A root.json laid out as ArcGIS writes it.
inline std::string root_json(const RootOptions& o = {}) {
  std::string lods;
  for (auto level : o.lods) {
    if (!lods.empty()) lods += ",";
    lods += fmt::format("{{\"level\":{},\"resolution\":{},\"scale\":1}}", level, standard_resolution(level));
  }
  const std::string sr = fmt::format("{{\"wkid\":{},\"latestWkid\":{}}}", o.wkid, o.latest_wkid);
  return fmt::format(
      "{{\"tileImageInfo\":{{\"format\":\"{}\",\"compressionQuality\":0}},\"name\":\"t\",\"version\":1.0,"
      "\"tileBundlesPath\":\"./tile\",\"spatialReference\":{},\"minLOD\":{},\"maxLOD\":{},"
      "\"tileInfo\":{{\"rows\":{},\"cols\":{},\"dpi\":96,\"origin\":{{\"x\":{},\"y\":{}}},\"spatialReference\":{},"
      "\"lods\":[{}]}},\"storageInfo\":{{\"storageFormat\":\"{}\",\"packetSize\":128}}}}",
      o.format, sr, o.min_lod, o.max_lod, o.rows, o.cols, o.origin_x, o.origin_y, sr, lods, o.storage_format);
}

/// One V2 bundle: the 64-byte header, the 16384-record index, then length-prefixed tiles.
class BundleV2 {
 public:
  BundleV2() : bytes_(64 + 16384 * 8, '\0') {
    put32(0, 3);
    put32(12, 5);
    put64(32, 40);
    put32(40, 20 + 16384 * 8);
    put32(44, 3);
    put32(52, 16384);
    put32(56, 5);
    put32(60, 16384 * 8);
    put64(24, bytes_.size());
  }
  /// Stores a tile at row and column offsets within the block (each 0..127).
  void add(std::uint32_t row_offset, std::uint32_t col_offset, std::string_view tile) {
    const auto n = static_cast<std::uint32_t>(tile.size());
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    set_record(row_offset * 128 + col_offset, bytes_.size(), n);
    bytes_ += tile;
    put64(24, bytes_.size());
  }
  /// Sets index record `slot` to an arbitrary offset and size (for damaged indexes).
  void set_record(std::size_t slot, std::uint64_t offset, std::uint64_t size) {
    put64(64 + 8 * slot, offset | (size << 40));
  }
  void put32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  void put64(std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

/// The entry of a bundle at tile/L{level:02}/R{row:04x}C{col:04x}.bundle.
inline Entry bundle_v2_entry(std::uint32_t level, std::uint32_t row, std::uint32_t col, BundleV2& b,
                             bool deflate = false) {
  return {fmt::format("tile/L{:02}/R{:04x}C{:04x}.bundle", level, row, col), b.bytes(), deflate};
}

}  // namespace ov::testing
