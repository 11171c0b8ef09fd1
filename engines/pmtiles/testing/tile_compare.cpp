/*
 * Measures two tile sets against references made by gdalwarp. For a sample of the tiles both sets
 * hold, it decodes the two WebP versions, warps the source onto the same 256x256 grid and adds up
 * squared colour differences per zoom level. The sums become one PSNR per set and level. All three
 * images share one RGBA byte layout, so they are compared index by index.
 */
#include "testing/tile_compare.h"

#include <gdal_priv.h>
#include <webp/decode.h>

#include <cmath>
#include <tuple>

#include <fmt/format.h>

#include "support/run_program.h"
#include "testing/archive_reader.h"

namespace ov::pmtiles::testing {
namespace {
// Half the side of the square Web Mercator world, in metres; coordinates run from minus this to
// plus this on both axes.
constexpr double world_half = 20037508.342789244;
}

std::optional<Pixels> decode_tile(std::string_view bytes) {
  int w = 0, h = 0;
  uint8_t* rgba = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h);
  if (!rgba) return std::nullopt;
  std::optional<Pixels> out;
  // A tile of another size decodes but yields nothing; either way the WebP buffer is freed below.
  if (w == 256 && h == 256) out = Pixels(rgba, rgba + 256 * 256 * 4);
  WebPFree(rgba);
  return out;
}

std::optional<Pixels> reference_tile(const std::filesystem::path& source, int z, uint32_t x, uint32_t y, bool top_level,
                                     const std::filesystem::path& scratch) {
  // The world's side halves with each zoom. At zoom 1 a tile is one world_half wide, so tile 0/0
  // spans x from -world_half to 0 and y from 0 to world_half.
  const double size = 2 * world_half / std::ldexp(1.0, z);
  const double minx = -world_half + x * size, maxx = minx + size;
  const double maxy = world_half - y * size, miny = maxy - size;
  const auto out = scratch / fmt::format("ref-{}-{}-{}.tif", z, x, y);
  auto r = ov::testing::run_program("gdalwarp",
                       {"-q", "-t_srs", "EPSG:3857", "-r", top_level ? "bilinear" : "average", "-te", fmt::format("{:.10f}", minx),
                        fmt::format("{:.10f}", miny), fmt::format("{:.10f}", maxx), fmt::format("{:.10f}", maxy), "-ts",
                        "256", "256", "-dstalpha", "-of", "GTiff", "-overwrite", source.string(), out.string()});
  if (r.status != 0) return std::nullopt;
  GDALAllRegister();
  auto* d = static_cast<GDALDataset*>(GDALOpen(out.c_str(), GA_ReadOnly));
  if (!d) return std::nullopt;
  const int bands = d->GetRasterCount();
  Pixels px(256 * 256 * 4, 0);
  // -dstalpha puts alpha in the last band. A grey source gives 2 bands and the map {1, 1, 1, 2},
  // repeating grey into R, G and B; an RGB source gives {1, 2, 3, 4}.
  int map[4] = {1, 2, 3, bands};
  if (bands <= 2) map[1] = map[2] = 1;
  // Spacings of 4 bytes per pixel, 1024 per line and 1 per band make GDAL write interleaved RGBA.
  const bool ok = d->RasterIO(GF_Read, 0, 0, 256, 256, px.data(), 256, 256, GDT_Byte, 4, map, 4, 256 * 4, 1, nullptr) == CE_None;
  GDALClose(d);
  std::filesystem::remove(out);
  if (!ok) return std::nullopt;
  return px;
}

TileSet tiles_of_archive(const std::filesystem::path& pmtiles) {
  TileSet out;
  auto a = read_archive(pmtiles);
  for (const auto& [id, data] : a.tiles) {
    const TileXYZ t = tile_id_to_zxy(id);
    out[{t.z, static_cast<int>(t.x), static_cast<int>(t.y)}] = data;
  }
  return out;
}

std::vector<LevelScore> compare_levels(const std::filesystem::path& source, const TileSet& a, const TileSet& b,
                                       int max_zoom, std::size_t per_level, const std::filesystem::path& scratch) {
  std::map<int, std::vector<std::tuple<int, int, int>>> shared;
  for (const auto& [key, data] : a)
    if (b.count(key)) shared[std::get<0>(key)].push_back(key);
  std::vector<LevelScore> scores;
  for (const auto& [z, keys] : shared) {
    LevelScore s;
    s.zoom = z;
    double se_a = 0, se_b = 0;
    uint64_t n = 0;
    // Keys are in x, then y order, so a fixed stride spreads the sample over the level. The inner
    // maximum avoids dividing by zero when per_level is 0.
    const std::size_t step = std::max<std::size_t>(1, keys.size() / std::max<std::size_t>(1, per_level));
    for (std::size_t k = 0; k < keys.size(); k += step) {
      const auto& key = keys[k];
      auto pa = decode_tile(a.at(key));
      auto pb = decode_tile(b.at(key));
      auto ref = reference_tile(source, z, static_cast<uint32_t>(std::get<1>(key)), static_cast<uint32_t>(std::get<2>(key)),
                                z == max_zoom, scratch);
      if (!pa || !pb || !ref) continue;
      ++s.tiles;
      for (std::size_t i = 0; i < ref->size(); i += 4) {
        // Skipping a pixel unless all three are fully opaque scores both sets on exactly the same
        // pixels.
        if ((*pa)[i + 3] != 255 || (*pb)[i + 3] != 255 || (*ref)[i + 3] != 255) continue;
        for (int c = 0; c < 3; ++c) {
          const double da = double((*pa)[i + c]) - (*ref)[i + c];
          const double db = double((*pb)[i + c]) - (*ref)[i + c];
          se_a += da * da;
          se_b += db * db;
        }
        n += 3;
      }
    }
    // `n` counts channel samples, three per pixel. A mean squared error of 65.025 gives 10 *
    // log10(65025 / 65.025) = 30 dB. No samples gives 0, and a perfect match gives 99 in place of
    // infinity.
    auto psnr = [&](double se) { return n == 0 ? 0.0 : se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / se); };
    s.psnr_a = psnr(se_a);
    s.psnr_b = psnr(se_b);
    scores.push_back(s);
  }
  return scores;
}

}  // namespace ov::pmtiles::testing
