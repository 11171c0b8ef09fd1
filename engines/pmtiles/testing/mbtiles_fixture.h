#pragma once
/// Test helpers: small MBTiles files made on the spot, fake tile contents with real
/// signatures, and reading the tiles of an MBTiles file back for comparisons.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace ov::pmtiles::testing {

/// One tile row as stored: the row counts from the bottom (TMS).
struct FixtureTile {
  int z = 0;
  int x = 0;
  int tms_y = 0;
  std::string data;
  bool null_data = false;
};

/// How the tiles are stored: a plain `tiles` table, or `map` + `images` behind a `tiles` view
/// (with or without the indexes that make single tiles quick to find).
enum class Layout { table, map_images, map_images_unindexed };

/// Writes an MBTiles file. With `unique_index` false, repeated z/x/y rows are allowed: a table
/// then has no index, and `map` an index that is not unique. `wal` leaves the file in
/// write-ahead-log mode.
void write_mbtiles(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& metadata,
                   const std::vector<FixtureTile>& tiles, Layout layout = Layout::table, bool unique_index = true,
                   bool wal = false);

/// A PNG-signed blob of `size` bytes (at least 16) whose body depends on `seed`.
std::string fake_png(uint64_t seed, std::size_t size = 64);
/// The same with a JPEG signature.
std::string fake_jpeg(uint64_t seed, std::size_t size = 64);
/// A minimal vector tile: one layer with the given name and a version field.
std::string mvt_tile(const std::string& layer_name);
/// A vector tile of at least `size` bytes: one layer with the given name whose keys (hex
/// text) depend on `seed`, so that tiles of different seeds differ and compress unevenly.
std::string mvt_tile(const std::string& layer_name, uint64_t seed, std::size_t size);

/// Every tile of an MBTiles file with data, keyed by z/x/y with y from the top.
std::map<std::tuple<int, int, int>, std::string> read_tiles_xyz(const std::filesystem::path& path);

/// The metadata rows of an MBTiles file, in table order.
std::vector<std::pair<std::string, std::string>> read_metadata(const std::filesystem::path& path);

/// Hex SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

/// Every z/x/y tile (TMS rows) of zooms min..max, in row-major order per zoom, with data from `make`.
template <class F>
std::vector<FixtureTile> full_pyramid(int min_zoom, int max_zoom, F make) {
  std::vector<FixtureTile> out;
  for (int z = min_zoom; z <= max_zoom; ++z)
    for (int y = 0; y < (1 << z); ++y)
      for (int x = 0; x < (1 << z); ++x) out.push_back({z, x, y, make(z, x, y)});
  return out;
}

}  // namespace ov::pmtiles::testing
