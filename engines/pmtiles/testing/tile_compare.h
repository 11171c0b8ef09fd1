#pragma once
/// Test and benchmark helper: how close raster tiles are to the source they were made from.
/// The reference for a tile is the source warped by `gdalwarp` onto exactly that tile's
/// 256x256 grid (bilinear at the top level, area average below), so the measure owes nothing
/// to the tiler being measured.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format.h"

namespace ov::pmtiles::testing {

/// A decoded tile: 256x256 RGBA.
using Pixels = std::vector<uint8_t>;

/// Decodes a WebP tile of 256x256 pixels; nothing when it is not one.
std::optional<Pixels> decode_tile(std::string_view bytes);

/// The reference of tile z/x/y (y from the top) from `source` (in any system): RGBA, alpha 0
/// where the source has no data. Runs gdalwarp in `scratch`.
std::optional<Pixels> reference_tile(const std::filesystem::path& source, int z, uint32_t x, uint32_t y, bool top_level,
                                     const std::filesystem::path& scratch);

/// One level of two tile sets measured against the references.
struct LevelScore {
  int zoom = 0;
  uint64_t tiles = 0;   // tiles compared (present in both sets)
  double psnr_a = 0;    // dB, over pixels opaque in both sets and in the reference
  double psnr_b = 0;
};

/// Tiles keyed by z/x/y (y from the top).
using TileSet = std::map<std::tuple<int, int, int>, std::string>;

/// The tiles of a PMTiles archive, keyed by z/x/y.
TileSet tiles_of_archive(const std::filesystem::path& pmtiles);

/// Scores both sets level by level on the tiles they share; at most `per_level` tiles of each
/// level, spread evenly over it.
std::vector<LevelScore> compare_levels(const std::filesystem::path& source, const TileSet& a, const TileSet& b,
                                       int max_zoom, std::size_t per_level, const std::filesystem::path& scratch);

}  // namespace ov::pmtiles::testing
