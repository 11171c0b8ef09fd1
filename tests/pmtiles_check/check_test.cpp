// Archives written by our `pmtiles convert`, read back with the reference `pmtiles` npm
// reader: header fields, metadata and every tile compared with the MBTiles source.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <random>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "archive_writer.h"
#include "format.h"
#include "support/run_program.h"
#include "support/support.h"
#include "testing/mbtiles_fixture.h"
#include "testing/tile_compare.h"
#include "tile_kind.h"

namespace ov::pmtiles {
namespace {

namespace pt = ov::pmtiles::testing;
using pt::FixtureTile;
using pt::Layout;

const std::filesystem::path check_dir = OV_PMTILES_CHECK_DIR;

#define REQUIRE_READER()                                                                                  \
  if (!std::filesystem::exists(check_dir / "node_modules" / "pmtiles"))                                   \
    GTEST_SKIP() << "tests/pmtiles_check/node_modules is absent: run `npm ci` there (scripts/setup.sh)"; \
  if (!ov::testing::find_on_path("node")) GTEST_SKIP() << "node is not on PATH"

struct Expect {
  int type;                           // header tile type
  int compression;                    // header tile compression
  std::optional<std::string> format;  // metadata "format"; none: the metadata must not name one
  bool leaves = false;
};

// Converts `mbtiles` with the tool, dumps the archive with the reference reader and compares.
void convert_and_check(const std::filesystem::path& mbtiles, const std::filesystem::path& scratch, const Expect& expect) {
  const auto archive = scratch / (mbtiles.stem().string() + ".pmtiles");
  auto conv = ov::testing::run_program(OV_PMTILES_TOOL, {"convert", mbtiles.string(), archive.string()});
  ASSERT_EQ(conv.status, 0) << conv.err;
  auto dump = ov::testing::run_program("node", {(check_dir / "dump.mjs").string(), archive.string()});
  ASSERT_EQ(dump.status, 0) << dump.err;
  auto j = nlohmann::json::parse(dump.out);
  const auto& h = j["header"];

  auto source = pt::read_tiles_xyz(mbtiles);
  ASSERT_FALSE(source.empty());
  std::set<std::string> distinct;
  for (const auto& [k, v] : source) distinct.insert(v);

  EXPECT_EQ(h["specVersion"], 3);
  EXPECT_EQ(h["tileType"], expect.type);
  EXPECT_EQ(h["tileCompression"], expect.compression);
  EXPECT_EQ(h["internalCompression"], 2);
  EXPECT_EQ(h["clustered"], true);
  EXPECT_EQ(h["numAddressedTiles"], source.size());
  EXPECT_EQ(h["numTileContents"], distinct.size());
  EXPECT_EQ(h["numTileEntries"], j["entries"]);
  EXPECT_EQ(h["minZoom"], std::get<0>(source.begin()->first));
  EXPECT_EQ(h["maxZoom"], std::get<0>(source.rbegin()->first));
  EXPECT_LE(h["rootDirectoryOffset"].get<uint64_t>() + h["rootDirectoryLength"].get<uint64_t>(), 16384u);
  EXPECT_LT(h["minLon"].get<double>(), h["maxLon"].get<double>());
  EXPECT_LT(h["minLat"].get<double>(), h["maxLat"].get<double>());
  if (expect.leaves) {
    EXPECT_GT(j["leaves"].get<int>(), 0);
  }

  // Every tile, byte for byte: the stored bytes are the MBTiles blob, and what getZxy answers
  // is the blob decoded by the declared tile compression.
  std::map<std::tuple<int, int, int>, std::pair<std::string, std::string>> got;
  for (const auto& t : j["tiles"]) got[{t[0].get<int>(), t[1].get<int>(), t[2].get<int>()}] = {t[3], t[4]};
  ASSERT_EQ(got.size(), source.size());
  for (const auto& [key, blob] : source) {
    auto it = got.find(key);
    ASSERT_NE(it, got.end()) << std::get<0>(key) << "/" << std::get<1>(key) << "/" << std::get<2>(key);
    ASSERT_EQ(it->second.first, pt::sha256_hex(blob));
    std::string decoded = blob;
    if (expect.compression == 2) {
      auto d = gzip_decompress(blob);
      ASSERT_TRUE(d);
      decoded = *d;
    }
    ASSERT_EQ(it->second.second, pt::sha256_hex(decoded));
  }

  // Metadata: every row as text, the json row's members merged in without replacing a row,
  // and the format as the tiles are.
  const auto& meta = j["metadata"];
  auto rows = pt::read_metadata(mbtiles);
  std::set<std::string> seen;
  for (const auto& [name, value] : rows) {
    if (name == "json" || name == "format" || !seen.insert(name).second) continue;
    EXPECT_EQ(meta.value(name, std::string("(missing)")), value) << name;
  }
  for (const auto& [name, value] : rows) {
    if (name != "json") continue;
    auto members = nlohmann::json::parse(value, nullptr, false);
    if (!members.is_object()) continue;
    for (auto it = members.begin(); it != members.end(); ++it)
      if (it.key() != "format" && !seen.count(it.key())) {
        EXPECT_EQ(meta[it.key()], it.value()) << it.key();
      }
  }
  EXPECT_FALSE(meta.contains("json"));
  if (expect.format) {
    EXPECT_EQ(meta.value("format", std::string("(missing)")), *expect.format);
  } else {
    // Tiles of no one type: the header says unknown and the metadata must not contradict it.
    EXPECT_EQ(h["tileType"], 0);
    EXPECT_FALSE(meta.contains("format")) << meta.dump();
  }
}

std::string irregular_png(int z, int x, int y) {
  uint64_t seed = uint64_t(z) << 40 | uint64_t(x) << 20 | uint64_t(y);
  return pt::fake_png(seed, 20 + (seed * 0x9E3779B97F4A7C15ull >> 40) % 3000);
}

TEST(ReferenceReader, RasterWithoutDuplicatesNeedingLeaves) {
  REQUIRE_READER();
  ov::testing::ScratchDir dir;
  pt::write_mbtiles(dir / "raster.mbtiles", {{"name", "raster"}, {"format", "png"}, {"bounds", "-180,-85,180,85"}},
                    pt::full_pyramid(0, 7, irregular_png), Layout::map_images_unindexed);  // read in one pass
  convert_and_check(dir / "raster.mbtiles", dir.path(), {2, 1, "png", true});
}

TEST(ReferenceReader, RasterWithDuplicatesNeedingLeaves) {
  REQUIRE_READER();
  ov::testing::ScratchDir dir;
  // Two thirds of the tiles are one of three blank tiles: runs and shared blobs.
  pt::write_mbtiles(dir / "dups.mbtiles", {{"name", "dups"}},
                    pt::full_pyramid(0, 8, [](int z, int x, int y) {
                      if ((x / 4 + y / 3) % 3 != 0) return pt::fake_png(777 + (x + y) % 3, 50);
                      return irregular_png(z, x, y);
                    }));
  convert_and_check(dir / "dups.mbtiles", dir.path(), {2, 1, "png", true});
}

TEST(ReferenceReader, GzipVectorTilesInTheMapImagesLayout) {
  REQUIRE_READER();
  ov::testing::ScratchDir dir;
  pt::write_mbtiles(dir / "vector.mbtiles",
                    {{"name", "v"}, {"format", "pbf"}, {"json", R"({"vector_layers":[{"id":"l","fields":{}}]})"}},
                    pt::full_pyramid(0, 5, [](int z, int x, int y) {
                      if ((x + y) % 4 == 0) return gzip_compress(pt::mvt_tile("ocean"));
                      return gzip_compress(pt::mvt_tile(fmt::format("l{}_{}_{}", z, x, y)));
                    }),
                    Layout::map_images);
  convert_and_check(dir / "vector.mbtiles", dir.path(), {1, 2, "pbf", false});
}

// Gzip vector tiles of uneven sizes, a quarter of them one of two "ocean" tiles, read by
// coordinates from the map + images layout: enough entries for leaf directories.
TEST(ReferenceReader, GzipVectorTilesWithDuplicatesNeedingLeaves) {
  REQUIRE_READER();
  ov::testing::ScratchDir dir;
  auto tile = [](int z, int x, int y) {
    if ((x + 2 * y) % 4 == 0) return gzip_compress(pt::mvt_tile("ocean", 5 + (x + y) % 2, 200));
    uint64_t seed = uint64_t(z) << 40 | uint64_t(x) << 20 | uint64_t(y);
    return gzip_compress(pt::mvt_tile("land", seed, 40 + (seed * 0x9E3779B97F4A7C15ull >> 40) % 2000));
  };
  auto first = gzip_decompress(tile(7, 1, 0));
  ASSERT_TRUE(first);
  ASSERT_TRUE(looks_like_mvt(*first));  // the fixture holds real vector tiles, not just bytes
  pt::write_mbtiles(dir / "vector_big.mbtiles",
                    {{"name", "big"},
                     {"format", "pbf"},
                     {"bounds", "-180,-85.0511,180,85.0511"},
                     {"json", R"({"vector_layers":[{"id":"land","fields":{}},{"id":"ocean","fields":{}}]})"}},
                    pt::full_pyramid(0, 7, tile), Layout::map_images);
  convert_and_check(dir / "vector_big.mbtiles", dir.path(), {1, 2, "pbf", true});
}

TEST(ReferenceReader, PlainVectorTilesWithoutFormatRow) {
  REQUIRE_READER();
  ov::testing::ScratchDir dir;
  pt::write_mbtiles(dir / "plain.mbtiles", {},
                    pt::full_pyramid(0, 3, [](int z, int x, int y) { return pt::mvt_tile(fmt::format("p{}{}{}", z, x, y)); }));
  convert_and_check(dir / "plain.mbtiles", dir.path(), {1, 1, "pbf", false});
}

TEST(ReferenceReader, MixedImageTypes) {
  REQUIRE_READER();
  ov::testing::ScratchDir dir;
  pt::write_mbtiles(dir / "mixed.mbtiles", {{"format", "png"}}, pt::full_pyramid(0, 3, [](int z, int x, int y) {
                      return (x + y) % 2 ? pt::fake_jpeg(z * 100 + x * 10 + y) : pt::fake_png(z * 100 + x * 10 + y);
                    }));
  convert_and_check(dir / "mixed.mbtiles", dir.path(), {0, 1, std::nullopt, false});
}

// The sample MBTiles files of the corpus: older map + images views, no format rows, JPEG,
// WebP, gzip vector tiles.
TEST(ReferenceReader, CorpusMBTiles) {
  REQUIRE_READER();
  OV_REQUIRE_CORPUS(corpus);
  struct Case {
    std::string file;
    Expect expect;
  };
  for (const Case& c : std::vector<Case>{
           {"gwc_world_lakes.mbtiles", {2, 1, "png"}},
           {"mbtileserver_geography-class-jpg.mbtiles", {3, 1, "jpg"}},
           {"mbtileserver_geography-class-png-no-bounds.mbtiles", {2, 1, "png"}},
           {"mbtileserver_geography-class-png.mbtiles", {2, 1, "png"}},
           {"mbtileserver_geography-class-webp.mbtiles", {4, 1, "webp"}},
           {"mbtileserver_world_cities.mbtiles", {1, 2, "pbf"}},
           {"mbutil_one_tile.mbtiles", {2, 1, "png"}},
           {"nodembtiles_plain_1.mbtiles", {2, 1, "png"}},
           {"nodembtiles_plain_3.mbtiles", {2, 1, "png"}},
           {"nodembtiles_some-empty-tiles.mbtiles", {2, 1, "png"}},
       }) {
    SCOPED_TRACE(c.file);
    ov::testing::ScratchDir dir;
    ASSERT_TRUE(std::filesystem::exists(corpus / "mbtiles" / c.file));
    convert_and_check(corpus / "mbtiles" / c.file, dir.path(), c.expect);
  }
}

// A 1024 x 1024 RGB image with a pattern, as a binary PPM that GDAL reads.
void write_ppm(const std::filesystem::path& p) {
  std::string s = "P6\n1024 1024\n255\n";
  for (int y = 0; y < 1024; ++y)
    for (int x = 0; x < 1024; ++x) {
      s += static_cast<char>(x / 4);
      s += static_cast<char>(y / 4);
      s += static_cast<char>((x ^ y) & 255);
    }
  ov::testing::write_file(p, s);
}

// MBTiles made by GDAL with WebP tiles, which GDAL labels "png". With `gdaladdo -oo
// TILE_FORMAT=WEBP` every level stays WebP; a plain `gdaladdo` adds PNG overviews, so the
// tiles are mixed and the type is declared unknown.
TEST(ReferenceReader, GdalWebpMBTiles) {
  REQUIRE_READER();
  if (!ov::testing::find_on_path("gdal_translate") || !ov::testing::find_on_path("gdaladdo"))
    GTEST_SKIP() << "GDAL tools are not on PATH";
  ov::testing::ScratchDir dir;
  write_ppm(dir / "in.ppm");
  auto t = ov::testing::run_program("gdal_translate",
                                    {"-q", "-of", "MBTiles", "-co", "TILE_FORMAT=WEBP", "-a_srs", "EPSG:3857",
                                     "-a_ullr", "-2000000", "2000000", "2000000", "-2000000",
                                     (dir / "in.ppm").string(), (dir / "webp.mbtiles").string()});
  ASSERT_EQ(t.status, 0) << t.err;
  std::filesystem::copy_file(dir / "webp.mbtiles", dir / "webp_png_overviews.mbtiles");
  auto a = ov::testing::run_program("gdaladdo", {"-q", "-oo", "TILE_FORMAT=WEBP", (dir / "webp.mbtiles").string()});
  ASSERT_EQ(a.status, 0) << a.err;
  auto b = ov::testing::run_program("gdaladdo", {"-q", (dir / "webp_png_overviews.mbtiles").string()});
  ASSERT_EQ(b.status, 0) << b.err;
  ASSERT_GT(pt::read_tiles_xyz(dir / "webp.mbtiles").size(), 16u);  // overviews were added
  {
    SCOPED_TRACE("all WebP");
    convert_and_check(dir / "webp.mbtiles", dir.path(), {4, 1, "webp"});
  }
  {
    SCOPED_TRACE("WebP with PNG overviews");
    convert_and_check(dir / "webp_png_overviews.mbtiles", dir.path(), {0, 1, std::nullopt});
  }
}

// Archives of our raster tiler: the reference reader finds every tile we wrote, with the same
// bytes, WebP throughout, and the levels and bounds the header announces.
TEST(ReferenceReader, RasterTilerArchive) {
  REQUIRE_READER();
  OV_REQUIRE_CORPUS(corpus);
  if (!ov::testing::find_on_path("gdalwarp")) GTEST_SKIP() << "gdalwarp is not on PATH";
  ov::testing::ScratchDir dir;
  // The converter's road: gdalwarp's warped VRT, which the tiler warps as it reads.
  const auto warped = dir / "rgb.vrt";
  auto w = ov::testing::run_program("gdalwarp", {"-q", "-t_srs", "EPSG:3857", "-r", "bilinear", "-of", "VRT",
                                                 (corpus / "geotiff" / "rasterio_RGB.byte.tif").string(), warped.string()});
  ASSERT_EQ(w.status, 0) << w.err;
  const auto archive = dir / "rgb.pmtiles";
  auto t = ov::testing::run_program(OV_PMTILES_TOOL, {"tile", warped.string(), archive.string(), "--name", "RGB"});
  ASSERT_EQ(t.status, 0) << t.err;
  auto dump = ov::testing::run_program("node", {(check_dir / "dump.mjs").string(), archive.string()});
  ASSERT_EQ(dump.status, 0) << dump.err;
  auto j = nlohmann::json::parse(dump.out);
  const auto& h = j["header"];
  EXPECT_EQ(h["tileType"], 4);
  EXPECT_EQ(h["tileCompression"], 1);
  EXPECT_EQ(h["clustered"], true);
  EXPECT_EQ(j["metadata"]["name"], "RGB");
  EXPECT_EQ(j["metadata"]["format"], "webp");

  const auto ours = pt::tiles_of_archive(archive);
  ASSERT_GT(ours.size(), 10u);
  std::map<std::tuple<int, int, int>, std::string> got;
  for (const auto& tile : j["tiles"]) got[{tile[0].get<int>(), tile[1].get<int>(), tile[2].get<int>()}] = tile[3];
  ASSERT_EQ(got.size(), ours.size());
  TileClassifier classifier;
  for (const auto& [key, bytes] : ours) {
    auto it = got.find(key);
    ASSERT_NE(it, got.end()) << std::get<0>(key) << "/" << std::get<1>(key) << "/" << std::get<2>(key);
    EXPECT_EQ(it->second, pt::sha256_hex(bytes));
    EXPECT_EQ(classifier.classify(bytes), TileKind::webp);
  }
  EXPECT_EQ(h["minZoom"], std::get<0>(ours.begin()->first));
  EXPECT_EQ(h["maxZoom"], std::get<0>(ours.rbegin()->first));
}

// Archives the writer makes from tiles in order and shuffled (with rewritten tiles), with a
// table that remembers few contents and sorting that spills into runs merged in passes: the
// reference reader finds every tile with the bytes added last, and the directories it
// walks are the ones the header counts.
TEST(ReferenceReader, WriterArchivesInAnyOrderWithSmallLimits) {
  REQUIRE_READER();
  ov::testing::ScratchDir dir;
  const std::string ocean = pt::fake_png(1, 400);
  std::vector<std::pair<uint64_t, std::string>> tiles;
  for (uint64_t i = 0; i < 12000; ++i) {
    const uint64_t mix = (i + 1) * 0x9E3779B97F4A7C15ull >> 40;
    const uint64_t id = i * 4 + mix % 4;  // irregular gaps, so that the directories need leaves
    if (mix % 3 == 0) tiles.emplace_back(id, ocean);
    else if (i > 3000 && i % 50 == 0) tiles.emplace_back(id, tiles[i - 2000].second);  // back after long
    else tiles.emplace_back(id, pt::fake_png(100 + i, 200 + mix % 400));
  }
  for (bool shuffled : {false, true}) {
    SCOPED_TRACE(shuffled ? "shuffled" : "in order");
    auto adds = tiles;
    if (shuffled) {
      std::shuffle(adds.begin(), adds.end(), std::mt19937_64(5));
      for (std::size_t k = 0; k < 40; ++k) adds.emplace_back(adds[k * 7].first, pt::fake_png(900000 + k, 90));
    }
    std::map<uint64_t, std::string> expected;
    for (const auto& [id, bytes] : adds) expected[id] = bytes;

    ArchiveWriter::Options options;
    options.dedup_capacity = 8;
    options.sort_budget = 24 * 200;
    options.sort_fan_in = 3;
    const auto archive = dir / "writer.pmtiles";
    auto w = ArchiveWriter::create(archive, options);
    ASSERT_TRUE(w) << w.error();
    for (const auto& [id, bytes] : adds) ASSERT_TRUE((*w)->add(id, bytes));
    Header header;
    header.tile_type = TileType::png;
    auto summary = (*w)->finish(header, R"({"name":"w"})");
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->sort_merge_passes > 0, shuffled);

    auto dump = ov::testing::run_program("node", {(check_dir / "dump.mjs").string(), archive.string()});
    ASSERT_EQ(dump.status, 0) << dump.err;
    auto j = nlohmann::json::parse(dump.out);
    EXPECT_EQ(j["header"]["numAddressedTiles"], expected.size());
    EXPECT_EQ(j["header"]["numTileEntries"], j["entries"]);
    EXPECT_EQ(j["header"]["numTileContents"], summary->tile_contents);
    EXPECT_GT(j["leaves"].get<int>(), 0);
    ASSERT_EQ(j["tiles"].size(), expected.size());
    for (const auto& t : j["tiles"]) {
      const uint64_t id = zxy_to_tile_id(t[0].get<uint8_t>(), t[1].get<uint32_t>(), t[2].get<uint32_t>());
      auto it = expected.find(id);
      ASSERT_NE(it, expected.end()) << id;
      ASSERT_EQ(t[3], pt::sha256_hex(it->second)) << id;
    }
  }
}

}  // namespace
}  // namespace ov::pmtiles
