#include "raster_tiler.h"

#include <gdal_priv.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "format.h"
#include "support/run_program.h"
#include "support/support.h"
#include "testing/archive_reader.h"
#include "testing/mbtiles_fixture.h"
#include "testing/tile_compare.h"

namespace ov::pmtiles {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr double world_half = 20037508.342789244;

enum class Transparency { none, nodata, alpha_band };

// A 3-band EPSG:3857 GeoTIFF with smooth and fine detail (so that how levels are averaged
// shows), 1.2 times coarser than zoom 10. With `nodata` the left quarter and a triangle are 0
// and 0 is the nodata value; with `alpha_band` the same pixels are transparent in a 4th band.
fs::path make_raster(const fs::path& path, int width, int height, Transparency t = Transparency::none,
                     const char* srs = "EPSG:3857") {
  GDALAllRegister();
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  const char* options[] = {"TILED=YES", nullptr};
  const int bands = t == Transparency::alpha_band ? 4 : 3;
  GDALDataset* d = drv->Create(path.c_str(), width, height, bands, GDT_Byte, const_cast<char**>(options));
  const double res = 2 * world_half / 256 / 1024 * 1.2;
  double gt[6] = {1113194.9, res, 0, 6800000.0, 0, -res};
  d->SetGeoTransform(gt);
  OGRSpatialReference s;
  s.SetFromUserInput(srs);
  d->SetSpatialRef(&s);
  std::vector<uint8_t> row(static_cast<std::size_t>(width));
  for (int b = 1; b <= bands; ++b) {
    GDALRasterBand* band = d->GetRasterBand(b);
    if (t == Transparency::nodata) band->SetNoDataValue(0);
    if (b == 4) band->SetColorInterpretation(GCI_AlphaBand);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const bool hole = x < width / 4 || (x < width / 2 && y > height - (x - width / 4) * 2);
        double v = 128 + 60 * std::sin(x * 0.02 * b + y * 0.013) + 40 * std::sin((x * 1.7 + y * 2.3) * (0.4 + 0.1 * b));
        uint8_t px = static_cast<uint8_t>(std::clamp(v, 1.0, 255.0));
        if (b == 4) px = hole ? 0 : 255;
        else if (hole && t == Transparency::nodata) px = 0;
        row[static_cast<std::size_t>(x)] = px;
      }
      EXPECT_EQ(band->RasterIO(GF_Write, 0, y, width, 1, row.data(), width, 1, GDT_Byte, 0, 0, nullptr), CE_None);
    }
  }
  GDALClose(d);
  return path;
}

bool have_gdal_tools() {
  return ov::testing::find_on_path("gdal_translate") && ov::testing::find_on_path("gdaladdo") && ov::testing::find_on_path("gdalwarp");
}

/// gdalwarp's warped VRT of `source` in Web Mercator, as the converter's first step makes it
/// (with `extra` options before the file names).
fs::path warped_vrt(const fs::path& source, const fs::path& vrt, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"-q", "-t_srs", "EPSG:3857", "-r", "bilinear", "-of", "VRT"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-overwrite", source.string(), vrt.string()});
  auto r = ov::testing::run_program("gdalwarp", args);
  EXPECT_EQ(r.status, 0) << r.err;
  return vrt;
}

/// `source` (EPSG:3857) warped into geographic coordinates, as many inputs come.
fs::path geographic(const fs::path& source, const fs::path& out) {
  auto r = ov::testing::run_program("gdalwarp", {"-q", "-t_srs", "EPSG:4326", "-r", "bilinear", "-co", "TILED=YES",
                                             "-overwrite", source.string(), out.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

struct Seen {
  std::vector<std::pair<TilerStage, double>> events;
};

std::expected<TilerReport, TilerFailure> tile(const fs::path& in, const fs::path& out, TilerOptions o = {},
                                             Seen* seen = nullptr) {
  if (seen) o.progress = [seen](TilerStage s, double f) { seen->events.emplace_back(s, f); };
  return tile_raster(in, out, o);
}

std::map<int, int> tiles_per_level(const testing::TileSet& tiles) {
  std::map<int, int> out;
  for (const auto& [key, data] : tiles) ++out[std::get<0>(key)];
  return out;
}

TEST(RasterTiler, NearestZoomFollowsTheResolutionByRatio) {
  const double z10 = 2 * world_half / 256 / 1024;
  EXPECT_EQ(nearest_zoom(z10), 10);
  EXPECT_EQ(nearest_zoom(z10 * 1.4), 10);  // nearer to 10 than to 9 by ratio
  EXPECT_EQ(nearest_zoom(z10 * 1.5), 9);
  EXPECT_EQ(nearest_zoom(z10 / 1.4), 10);
  EXPECT_EQ(nearest_zoom(z10 / 1.5), 11);
  EXPECT_EQ(nearest_zoom(1e9), 0);
}

TEST(RasterTiler, TilesEveryLevelWithProgressThroughItsStages) {
  ov::testing::ScratchDir dir;
  const auto in = make_raster(dir / "valley.tif", 900, 700);
  Seen seen;
  auto r = tile(in, dir / "valley.pmtiles", {}, &seen);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->max_zoom, 10);
  // 900 x 700 pixels at 1.2 x zoom 10's size is 1080 x 840 at zoom 10: within 256 pixels
  // (135 x 105) at zoom 7.
  EXPECT_EQ(r->min_zoom, 7);
  auto a = testing::read_archive(dir / "valley.pmtiles");
  EXPECT_EQ(a.header.tile_type, TileType::webp);
  EXPECT_EQ(a.header.min_zoom, 7);
  EXPECT_EQ(a.header.max_zoom, 10);
  EXPECT_TRUE(a.header.clustered);
  auto meta = nlohmann::json::parse(a.metadata);
  EXPECT_EQ(meta["name"], "valley");
  EXPECT_EQ(meta["format"], "webp");
  EXPECT_EQ(meta["minzoom"], "7");
  EXPECT_EQ(meta["maxzoom"], "10");
  for (const auto& [id, data] : a.tiles) ASSERT_TRUE(testing::decode_tile(data)) << id;
  // Stages in order, each rising from 0 to 1.
  ASSERT_FALSE(seen.events.empty());
  EXPECT_EQ(seen.events.front(), std::make_pair(TilerStage::render, 0.0));
  EXPECT_EQ(seen.events.back(), std::make_pair(TilerStage::pack, 1.0));
  for (std::size_t i = 1; i < seen.events.size(); ++i) {
    const auto& [s0, f0] = seen.events[i - 1];
    const auto& [s1, f1] = seen.events[i];
    ASSERT_TRUE(s1 > s0 || (s1 == s0 && f1 >= f0)) << i;
  }
  EXPECT_NE(std::find(seen.events.begin(), seen.events.end(), std::make_pair(TilerStage::render, 1.0)), seen.events.end());
}

TEST(RasterTiler, SameBytesForAnyNumberOfThreads) {
  ov::testing::ScratchDir dir;
  std::vector<fs::path> inputs{make_raster(dir / "a.tif", 1500, 1100, Transparency::nodata)};
  // A warped VRT: every thread runs the warp on the blocks of its own tiles.
  if (ov::testing::find_on_path("gdalwarp"))
    inputs.push_back(warped_vrt(geographic(inputs[0], dir / "a4326.tif"), dir / "a.vrt", {"-dstalpha"}));
  for (const auto& in : inputs) {
    std::string first;
    for (int threads : {1, 2, 7, 16}) {
      SCOPED_TRACE(fmt::format("{}, {} threads", in.filename().string(), threads));
      const auto out = dir / fmt::format("t{}.pmtiles", threads);
      TilerOptions o;
      o.threads = threads;
      auto r = tile(in, out, o);
      ASSERT_TRUE(r) << r.error().message();
      const std::string bytes = ov::testing::read_file(out);
      if (first.empty())
        first = bytes;
      else
        EXPECT_TRUE(bytes == first);
    }
  }
}

TEST(RasterTiler, MatchesTheGdalRoadAtEveryLevel) {
  if (!have_gdal_tools()) GTEST_SKIP() << "GDAL tools are not on PATH";
  ov::testing::ScratchDir dir;
  const auto land = make_raster(dir / "land.tif", 1300, 1000);
  // A raster in Web Mercator read as it is, and one in geographic coordinates through the
  // converter's warped VRT. The GDAL road warps that one into a GeoTIFF first; both roads are
  // measured against the source warped straight onto each tile.
  const auto geo = geographic(land, dir / "land4326.tif");
  struct Case {
    fs::path ours_from, gdal_from, source;
  } cases[] = {
      {land, land, land},
      {warped_vrt(geo, dir / "land.vrt"), dir / "land3857.tif", geo},
  };
  auto w = ov::testing::run_program("gdalwarp", {"-q", "-t_srs", "EPSG:3857", "-r", "bilinear", "-co", "TILED=YES", "-overwrite",
                                             geo.string(), cases[1].gdal_from.string()});
  ASSERT_EQ(w.status, 0) << w.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ours_from.filename().string());
    auto r = tile(c.ours_from, dir / "ours.pmtiles");
    ASSERT_TRUE(r) << r.error().message();
    // Today's GDAL road: an MBTiles of WebP tiles and its overview levels.
    fs::remove(dir / "gdal.mbtiles");
    auto t = ov::testing::run_program("gdal_translate", {"-q", "-of", "MBTiles", "-co", "TILE_FORMAT=WEBP", c.gdal_from.string(),
                                                     (dir / "gdal.mbtiles").string()});
    ASSERT_EQ(t.status, 0) << t.err;
    auto o = ov::testing::run_program("gdaladdo", {"-q", "-oo", "TILE_FORMAT=WEBP", (dir / "gdal.mbtiles").string()});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto ours = testing::tiles_of_archive(dir / "ours.pmtiles");
    const auto gdal = testing::read_tiles_xyz(dir / "gdal.mbtiles");
    // The same levels, and at each level the tiles of the GDAL road (which keeps fully covered
    // and partly covered tiles alike).
    EXPECT_EQ(tiles_per_level(ours), tiles_per_level(gdal));
    auto scores = testing::compare_levels(c.source, ours, gdal, r->max_zoom, 12, dir.path());
    ASSERT_EQ(static_cast<int>(scores.size()), r->max_zoom - r->min_zoom + 1);
    for (const auto& s : scores) {
      SCOPED_TRACE(fmt::format("zoom {}: ours {:.2f} dB, GDAL {:.2f} dB over {} tiles", s.zoom, s.psnr_a, s.psnr_b, s.tiles));
      std::printf("%s zoom %d: ours %.2f dB, GDAL road %.2f dB (%llu tiles)\n", c.ours_from.filename().c_str(), s.zoom,
                  s.psnr_a, s.psnr_b, static_cast<unsigned long long>(s.tiles));
      EXPECT_GT(s.tiles, 0u);
      EXPECT_GT(s.psnr_b, 20.0);  // the measure itself is sound
      EXPECT_GE(s.psnr_a, s.psnr_b - 0.5);
    }
  }
}

TEST(RasterTiler, NodataAndAlphaBecomeTransparentAndEmptyTilesAreLeftOut) {
  // Nodata values, an alpha band, and nodata turned into an alpha band by the converter's
  // warped VRT (-dstalpha).
  for (const auto& [t, through_vrt] : {std::pair{Transparency::nodata, false}, std::pair{Transparency::alpha_band, false},
                                       std::pair{Transparency::nodata, true}}) {
    SCOPED_TRACE(through_vrt ? "nodata through a warped VRT" : t == Transparency::nodata ? "nodata" : "alpha band");
    if (through_vrt && !ov::testing::find_on_path("gdalwarp")) GTEST_SKIP() << "gdalwarp is not on PATH";
    ov::testing::ScratchDir dir;
    const int w = 2400, h = 1000;
    const auto in = make_raster(dir / "n.tif", w, h, t);
    auto r = tile(through_vrt ? warped_vrt(in, dir / "n.vrt", {"-dstalpha"}) : in, dir / "n.pmtiles");
    ASSERT_TRUE(r) << r.error().message();
    const auto tiles = testing::tiles_of_archive(dir / "n.pmtiles");
    // The left quarter is 600 source pixels = 720 pixels at zoom 10: tiles wholly inside it
    // hold nothing and are not written.
    GDALDataset* d = static_cast<GDALDataset*>(GDALOpen(in.c_str(), GA_ReadOnly));
    double gt[6];
    d->GetGeoTransform(gt);
    GDALClose(d);
    const double size = 2 * world_half / 1024;
    const int x_first = static_cast<int>(std::floor((gt[0] + world_half) / size));
    const int x_hole_end = static_cast<int>(std::floor((gt[0] + w / 4 * gt[1] + world_half) / size));
    ASSERT_GT(x_hole_end, x_first + 1);
    bool saw_hole_edge = false;
    for (const auto& [key, data] : tiles) {
      const auto [z, x, y] = key;
      if (z != 10) continue;
      EXPECT_GE(x, x_hole_end) << "a tile wholly in the hole was written";
      auto px = testing::decode_tile(data);
      ASSERT_TRUE(px);
      // Each pixel's centre in source pixels: inside the hole it is transparent, well inside
      // the data it is opaque.
      for (int j = 0; j < 256; j += 7)
        for (int i = 0; i < 256; i += 7) {
          const double mx = -world_half + (x * 256 + i + 0.5) * size / 256;
          const double my = world_half - (y * 256 + j + 0.5) * size / 256;
          const double sx = (mx - gt[0]) / gt[1], sy = (my - gt[3]) / gt[5];
          if (sx < 0 || sy < 0 || sx >= w || sy >= h) {
            EXPECT_EQ((*px)[(j * 256 + i) * 4 + 3], 0) << "outside the raster " << x << "/" << y;
            continue;
          }
          const bool hole = sx < w / 4 || (sx < w / 2 && sy > h - (sx - w / 4) * 2);
          const bool near_edge = std::abs(sx - w / 4) < 3 || (sx < w / 2 + 3 && std::abs(sy - (h - (sx - w / 4) * 2)) < 8);
          if (near_edge) {
            saw_hole_edge = true;
            continue;
          }
          EXPECT_EQ((*px)[(j * 256 + i) * 4 + 3], hole ? 0 : 255) << x << "/" << y << " at " << i << "," << j;
        }
    }
    EXPECT_TRUE(saw_hole_edge);
  }
}

TEST(RasterTiler, ZoomRangeIsHonoured) {
  ov::testing::ScratchDir dir;
  const auto in = make_raster(dir / "z.tif", 900, 700);
  struct Case {
    std::optional<int> min, max;
    int want_min, want_max;
  } cases[] = {
      {9, std::nullopt, 9, 10},
      {std::nullopt, 9, 7, 9},  // a lower top: the bottom stays where the raster fits in one tile
      {10, 10, 10, 10},
      {5, 11, 5, 11},  // above the raster's own level it is upsampled
      {3, 5, 3, 5},    // far below it, each tile draws on a wide window of the source
      {0, 2, 0, 2},    // and a few pixels draw on all of it
  };
  const bool vrt = ov::testing::find_on_path("gdalwarp").has_value();
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} to {}", c.want_min, c.want_max));
    TilerOptions o;
    o.min_zoom = c.min;
    o.max_zoom = c.max;
    const auto out = dir / fmt::format("z{}-{}.pmtiles", c.want_min, c.want_max);
    auto r = tile(in, out, o);
    ASSERT_TRUE(r) << r.error().message();
    const auto a = testing::read_archive(out);
    EXPECT_EQ(a.header.min_zoom, c.want_min);
    EXPECT_EQ(a.header.max_zoom, c.want_max);
    std::set<int> levels;
    for (const auto& [id, data] : a.tiles) levels.insert(tile_id_to_zxy(id).z);
    EXPECT_EQ(static_cast<int>(levels.size()), c.want_max - c.want_min + 1);
    EXPECT_EQ(*levels.begin(), c.want_min);
    if (!vrt) continue;
    // The same through a warped VRT, as the converter makes it (on the top level's grid when a
    // top level is chosen): the same tiles, and at every level the same picture.
    std::vector<std::string> grid;
    if (c.max) {
      const auto res = fmt::format("{:.17g}", 2 * world_half / 256 / std::ldexp(1.0, *c.max));
      grid = {"-tr", res, res, "-tap"};
    }
    const auto through = dir / fmt::format("v{}-{}.pmtiles", c.want_min, c.want_max);
    auto v = tile(warped_vrt(in, dir / "z.vrt", grid), through, o);
    ASSERT_TRUE(v) << v.error().message();
    const auto from_tif = testing::tiles_of_archive(out);
    const auto from_vrt = testing::tiles_of_archive(through);
    ASSERT_EQ(tiles_per_level(from_vrt), tiles_per_level(from_tif));
    auto scores = testing::compare_levels(in, from_vrt, from_tif, c.want_max, 6, dir.path());
    for (const auto& s : scores) {
      SCOPED_TRACE(fmt::format("zoom {}: VRT {:.2f} dB, GeoTIFF {:.2f} dB", s.zoom, s.psnr_a, s.psnr_b));
      EXPECT_GE(s.psnr_a, s.psnr_b - 0.5);
    }
  }
}

TEST(RasterTiler, BadInputsFailClearlyAndLeaveNothing) {
  ov::testing::ScratchDir dir;
  make_raster(dir / "utm.tif", 64, 64, Transparency::none, "EPSG:32633");
  ov::testing::write_file(dir / "text.tif", "not a raster");
  make_raster(dir / "ok.tif", 300, 300);
  std::set<std::string> kept{"ok.tif", "text.tif", "utm.tif"};
  const bool vrt = ov::testing::find_on_path("gdalwarp").has_value();
  if (vrt) {
    // Warped VRTs: one whose source is gone, one asked for far too many tiles.
    make_raster(dir / "gone.tif", 64, 64);
    warped_vrt(dir / "gone.tif", dir / "gone.vrt");
    fs::remove(dir / "gone.tif");
    warped_vrt(dir / "ok.tif", dir / "ok.vrt");
    kept.insert({"gone.vrt", "ok.vrt"});
  }
  struct Case {
    const char* input;
    std::optional<int> min, max;
    const char* text;
  } cases[] = {
      {"utm.tif", {}, {}, "the raster is not in Web Mercator (EPSG:3857)"},
      {"text.tif", {}, {}, "cannot open the raster"},
      {"missing.tif", {}, {}, "cannot open the raster"},
      {"ok.tif", 9, 8, "minimum zoom 9 is above maximum zoom 8"},
      {"ok.tif", {}, 31, "maximum zoom out of range"},
      {"ok.tif", 30, 30, "too many tiles: zoom 30 would need"},
      {"gone.vrt", {}, {}, "cannot open the raster"},
      {"ok.vrt", 30, 30, "too many tiles: zoom 30 would need"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    if (!vrt && std::string_view(c.input).ends_with(".vrt")) continue;
    TilerOptions o;
    o.min_zoom = c.min;
    o.max_zoom = c.max;
    auto r = tile(dir / c.input, dir / "out.pmtiles", o);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.text));
    EXPECT_FALSE(r.error().is_cancelled());
    EXPECT_FALSE(fs::exists(dir / "out.pmtiles"));
  }
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, kept);
}

TEST(RasterTiler, CancellingStopsEveryThreadAndLeavesNothing) {
  ov::testing::ScratchDir dir;
  const auto in = make_raster(dir / "c.tif", 3000, 3000);
  std::atomic<bool> cancel{false};
  int after = 0;
  TilerOptions o;
  o.threads = 4;
  o.cancel = &cancel;
  // Cancelled once a few tiles are done; every progress report after that comes from a tile
  // that was already under way.
  o.progress = [&](TilerStage, double f) {
    if (cancel) ++after;
    if (f > 0.01) cancel = true;
  };
  auto r = tile_raster(in, dir / "c.pmtiles", o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().message(), "cancelled");
  EXPECT_LE(after, 4);
  EXPECT_FALSE(fs::exists(dir / "c.pmtiles"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace ov::pmtiles
