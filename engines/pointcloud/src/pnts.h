#pragma once
/// 3D Tiles 1.0 point-cloud tiles (.pnts): a 28-byte header, a feature table with POSITION
/// (float32, relative to RTC_CENTER) and RGB, and a batch table with INTENSITY and CLASSIFICATION.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace ovpc {

/// One point as a tile stores it.
struct TilePoint {
  float x, y, z;  ///< relative to the tile's RTC_CENTER
  std::uint16_t intensity;
  std::uint8_t r, g, b, classification;
};

/// The bytes of a .pnts tile.
std::vector<std::uint8_t> encode_pnts(std::span<const TilePoint> points, const std::array<double, 3>& rtc_center,
                                      bool with_rgb);

/// Writes a .pnts tile to `path`.
std::expected<void, std::string> write_pnts(const std::filesystem::path& path, std::span<const TilePoint> points,
                                            const std::array<double, 3>& rtc_center, bool with_rgb);

/// A parsed .pnts tile (for checks): its points and RTC_CENTER, or why it does not parse.
struct ParsedPnts {
  std::array<double, 3> rtc_center{0, 0, 0};
  std::vector<std::array<float, 3>> positions;
  std::vector<std::array<std::uint8_t, 3>> rgb;
  std::vector<std::uint16_t> intensity;
  std::vector<std::uint8_t> classification;
};
std::expected<ParsedPnts, std::string> parse_pnts(std::span<const std::uint8_t> bytes);

}  // namespace ovpc
