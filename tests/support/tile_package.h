#pragma once
/// Builds small .tpk packages byte by byte (conf.xml, compact-cache V1 bundles, a ZIP around
/// them), for the tests and the benchmark of the .tpk reader.


#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/deflate.h"

namespace ov::testing {

/// The values of a generated conf.xml; the defaults make a valid Web Mercator package.
struct ConfOptions {
  std::string storage_format = "esriMapCacheStorageModeCompact";
  std::string tile_cols = "256";
  std::string wkid = "102100";
  std::string origin_x = "-20037508.342787001";
  std::string origin_y = "20037508.342787001";
  std::vector<std::uint32_t> levels = {0, 1, 2};
};

/// The standard resolution of a level, as ArcGIS writes it.
inline std::string standard_resolution(std::uint32_t level) {
  return fmt::format("{:.17g}", std::ldexp(156543.03392804097, -static_cast<int>(level)));
}

/// A conf.xml laid out as ArcGIS writes it (namespaces, spatial reference, LOD list).
inline std::string conf_xml(const ConfOptions& o = {}) {
  std::string lods;
  for (auto level : o.levels)
    lods += fmt::format(
        "<LODInfo xsi:type='typens:LODInfo'><LevelID>{}</LevelID><Scale>1</Scale><Resolution>{}</Resolution></LODInfo>",
        level, standard_resolution(level));
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
      "<CacheInfo xsi:type='typens:CacheInfo' xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' "
      "xmlns:typens='http://www.esri.com/schemas/ArcGIS/10.3'>\n"
      " <TileCacheInfo xsi:type='typens:TileCacheInfo'>\n"
      "  <SpatialReference xsi:type='typens:ProjectedCoordinateSystem'><WKT>PROJCS[&quot;WGS_1984_Web_Mercator_"
      "Auxiliary_Sphere&quot;]</WKT><WKID>{}</WKID><LatestWKID>3857</LatestWKID></SpatialReference>\n"
      "  <TileOrigin xsi:type='typens:PointN'><X>{}</X><Y>{}</Y></TileOrigin>\n"
      "  <TileCols>{}</TileCols><TileRows>256</TileRows><DPI>96</DPI>\n"
      "  <LODInfos xsi:type='typens:ArrayOfLODInfo'>{}</LODInfos>\n"
      " </TileCacheInfo>\n"
      " <TileImageInfo xsi:type='typens:TileImageInfo'><CacheTileFormat>PNG</CacheTileFormat></TileImageInfo>\n"
      " <CacheStorageInfo xsi:type='typens:CacheStorageInfo'><StorageFormat>{}</StorageFormat>"
      "<PacketSize>128</PacketSize></CacheStorageInfo>\n"
      "</CacheInfo>\n",
      o.wkid, o.origin_x, o.origin_y, o.tile_cols, lods, o.storage_format);
}

/// One bundle's two files: the .bundlx index (16-byte header, 16384 five-byte offsets, 16-byte
/// trailer) and the .bundle data (a 60-byte header, then length-prefixed tile records).
class Bundle {
 public:
  Bundle() : index_(16 + 5 * 16384 + 16, '\0'), data_(60, '\0') {}

  /// Stores a tile at column and row offsets within the block (each 0..127).
  void add(std::uint32_t col_offset, std::uint32_t row_offset, std::string_view bytes) {
    set_offset(col_offset * 128 + row_offset, data_.size());
    const auto n = static_cast<std::uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i) data_.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    data_ += bytes;
  }
  /// Points index entry j at an arbitrary data offset (for damaged records).
  void set_offset(std::size_t j, std::uint64_t offset) {
    for (int i = 0; i < 5; ++i) index_[16 + 5 * j + i] = static_cast<char>((offset >> (8 * i)) & 0xFF);
  }
  std::string& index() { return index_; }
  std::string& data() { return data_; }

 private:
  std::string index_;
  std::string data_;
};

/// A PNG-looking tile: the PNG signature and a tag that tells tiles apart.
inline std::string png_tile(std::string_view tag) { return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(tag); }
/// A JPEG-looking tile.
inline std::string jpg_tile(std::string_view tag) { return std::string("\xFF\xD8\xFF\xE0", 4) + std::string(tag); }

/// One archive entry: its name, its bytes and whether it is deflated.
struct Entry {
  std::string name;
  std::string data;
  bool deflate = false;
};

namespace detail {
inline void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
}  // namespace detail

/// The bytes of a ZIP archive (no ZIP64) holding the entries in this order.
inline std::string zip_bytes(const std::vector<Entry>& entries) {
  using detail::put16;
  using detail::put32;
  std::string s, cd;
  for (const auto& e : entries) {
    const std::string payload = e.deflate ? ov::testing::raw_deflate(e.data) : e.data;
    const auto crc = ov::testing::crc32_of(e.data);
    const auto offset = static_cast<std::uint32_t>(s.size());
    put32(s, 0x04034b50);
    put16(s, 20);
    put16(s, 0);
    put16(s, e.deflate ? 8 : 0);
    put16(s, 0);
    put16(s, 0x21);
    put32(s, crc);
    put32(s, static_cast<std::uint32_t>(payload.size()));
    put32(s, static_cast<std::uint32_t>(e.data.size()));
    put16(s, static_cast<std::uint32_t>(e.name.size()));
    put16(s, 0);
    s += e.name;
    s += payload;
    put32(cd, 0x02014b50);
    put16(cd, 20);
    put16(cd, 20);
    put16(cd, 0);
    put16(cd, e.deflate ? 8 : 0);
    put16(cd, 0);
    put16(cd, 0x21);
    put32(cd, crc);
    put32(cd, static_cast<std::uint32_t>(payload.size()));
    put32(cd, static_cast<std::uint32_t>(e.data.size()));
    put16(cd, static_cast<std::uint32_t>(e.name.size()));
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put32(cd, 0);
    put32(cd, offset);
    cd += e.name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(s.size());
  s += cd;
  put32(s, 0x06054b50);
  put16(s, 0);
  put16(s, 0);
  put16(s, static_cast<std::uint32_t>(entries.size()));
  put16(s, static_cast<std::uint32_t>(entries.size()));
  put32(s, static_cast<std::uint32_t>(cd.size()));
  put32(s, cd_offset);
  put16(s, 0);
  return s;
}

/// Writes a ZIP archive holding the entries in this order.
inline void write_zip(const std::filesystem::path& path, const std::vector<Entry>& entries) {
  const std::string bytes = zip_bytes(entries);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

/// The two entries of a bundle under Layers/_alllayers/L{level:02}/R{row:04x}C{col:04x}.
inline std::vector<Entry> bundle_entries(std::uint32_t level, std::uint32_t row, std::uint32_t col, Bundle& b,
                                         std::string_view root = "Layers") {
  const std::string base = fmt::format("{}/_alllayers/L{:02}/R{:04x}C{:04x}", root, level, row, col);
  return {{base + ".bundlx", b.index()}, {base + ".bundle", b.data()}};
}

}  // namespace ov::testing
