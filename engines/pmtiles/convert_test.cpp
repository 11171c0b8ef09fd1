#include "convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <set>

#include "format.h"
#include "mbtiles.h"
#include "support/support.h"
#include "testing/archive_reader.h"
#include "testing/mbtiles_fixture.h"

namespace ov::pmtiles {
namespace {

using testing::FixtureTile;
using testing::Layout;
using testing::write_mbtiles;
using ::testing::HasSubstr;

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Every tile of the archive matches the MBTiles source byte for byte, and nothing else is there.
void expect_same_tiles(const std::filesystem::path& mbtiles, const testing::ReadArchive& a) {
  auto source = testing::read_tiles_xyz(mbtiles);
  ASSERT_EQ(a.tiles.size(), source.size());
  for (const auto& [key, data] : source) {
    auto [z, x, y] = key;
    auto it = a.tiles.find(zxy_to_tile_id(static_cast<uint8_t>(z), x, y));
    ASSERT_NE(it, a.tiles.end()) << z << "/" << x << "/" << y;
    ASSERT_EQ(it->second, data) << z << "/" << x << "/" << y;
  }
}

// Clustered: each entry's data follows the previous one's or refers back to earlier data.
void expect_clustered(const testing::ReadArchive& a) {
  uint64_t end = 0;
  for (const auto& e : a.entries) {
    if (e.offset == end)
      end += e.length;
    else
      ASSERT_LT(e.offset + e.length, end + 1) << "entry " << e.tile_id << " jumps ahead";
  }
  EXPECT_EQ(end, a.header.data_length);
}

class ConvertLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(ConvertLayouts, KeepsEveryTileDeduplicatesAndClusters) {
  ov::testing::ScratchDir dir;
  // Zooms 2-5 in row order; every third tile is one of two repeated "blank" tiles.
  auto tiles = testing::full_pyramid(2, 5, [](int z, int x, int y) {
    if ((x + y) % 3 == 0) return testing::fake_png(9000 + (x % 2), 40);
    return testing::fake_png(uint64_t(z) << 40 | uint64_t(x) << 20 | uint64_t(y), 30 + (x * 7 + y) % 50);
  });
  write_mbtiles(dir / "in.mbtiles", {{"name", "test"}, {"format", "png"}, {"minzoom", "0"}}, tiles, GetParam());
  {
    auto reader = MBTilesReader::open(dir / "in.mbtiles");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->can_fetch_tiles(), GetParam() != Layout::map_images_unindexed);
  }
  auto r = convert_mbtiles(dir / "in.mbtiles", dir / "out.pmtiles");
  ASSERT_TRUE(r) << r.error();
  auto a = testing::read_archive(dir / "out.pmtiles");
  expect_same_tiles(dir / "in.mbtiles", a);
  expect_clustered(a);
  std::set<std::string> distinct;
  for (const auto& t : tiles) distinct.insert(t.data);
  EXPECT_EQ(a.header.tile_contents, distinct.size());
  EXPECT_EQ(a.header.addressed_tiles, tiles.size());
  EXPECT_EQ(a.header.tile_entries, a.entries.size());
  EXPECT_LT(a.header.data_length, [&] { uint64_t s = 0; for (auto& t : tiles) s += t.data.size(); return s; }());
  EXPECT_EQ(a.header.tile_type, TileType::png);
  EXPECT_EQ(a.header.tile_compression, Compression::none);
  EXPECT_EQ(a.header.internal_compression, Compression::gzip);
  EXPECT_TRUE(a.header.clustered);
  EXPECT_EQ(a.header.min_zoom, 2);  // from the tiles, not the minzoom row
  EXPECT_EQ(a.header.max_zoom, 5);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in.mbtiles", "out.pmtiles"}));
}

// A plain table and an indexed view are read in tile-id order; a view without indexes is read
// in one pass and put in order from the scratch file.
INSTANTIATE_TEST_SUITE_P(Layouts, ConvertLayouts,
                         ::testing::Values(Layout::table, Layout::map_images, Layout::map_images_unindexed));

TEST(Convert, FlipsTmsRowsAndMergesRunsOfEqualTiles) {
  ov::testing::ScratchDir dir;
  std::string blank = testing::fake_png(1);
  // z1: TMS row 0 is the bottom row, which is y = 1 from the top.
  std::vector<FixtureTile> tiles = {{1, 0, 0, testing::fake_png(2)}, {1, 1, 1, testing::fake_png(3)}};
  for (int x = 0; x < 4; ++x)
    for (int y = 0; y < 4; ++y) tiles.push_back({2, x, y, blank});
  write_mbtiles(dir / "in.mbtiles", {}, tiles);
  ASSERT_TRUE(convert_mbtiles(dir / "in.mbtiles", dir / "out.pmtiles"));
  auto a = testing::read_archive(dir / "out.pmtiles");
  EXPECT_EQ(a.tiles.at(zxy_to_tile_id(1, 0, 1)), testing::fake_png(2));
  EXPECT_EQ(a.tiles.at(zxy_to_tile_id(1, 1, 0)), testing::fake_png(3));
  // Zoom 2 is sixteen equal tiles with consecutive ids: one entry with a run of 16.
  ASSERT_EQ(a.entries.size(), 3u);
  EXPECT_EQ(a.entries[2].tile_id, zxy_to_tile_id(2, 0, 0));
  EXPECT_EQ(a.entries[2].run_length, 16u);
  EXPECT_EQ(a.header.addressed_tiles, 18u);
  EXPECT_EQ(a.header.tile_contents, 3u);
  // A small archive keeps the usual order with no padding: header, root, metadata, leaves, data.
  EXPECT_EQ(a.header.metadata_offset, a.header.root_offset + a.header.root_length);
  EXPECT_EQ(a.header.leaf_offset, a.header.metadata_offset + a.header.metadata_length);
  EXPECT_EQ(a.header.data_offset, a.header.leaf_offset + a.header.leaf_length);
  EXPECT_EQ(std::filesystem::file_size(dir / "out.pmtiles"), a.header.data_offset + a.header.data_length);
}

TEST(Convert, NeedsLeafDirectoriesForManyTiles) {
  ov::testing::ScratchDir dir;
  // Irregular sizes, so that the directory does not compress into the root.
  auto tiles = testing::full_pyramid(0, 7, [](int z, int x, int y) {
    uint64_t seed = uint64_t(z) << 40 | uint64_t(x) << 20 | uint64_t(y);
    return testing::fake_png(seed, 20 + (seed * 0x9E3779B97F4A7C15ull >> 40) % 3000);
  });
  write_mbtiles(dir / "in.mbtiles", {}, tiles);
  auto r = convert_mbtiles(dir / "in.mbtiles", dir / "out.pmtiles");
  ASSERT_TRUE(r) << r.error();
  auto a = testing::read_archive(dir / "out.pmtiles");
  EXPECT_GT(a.leaf_count, 0u);
  EXPECT_EQ(r->archive.leaf_directories, a.leaf_count);
  EXPECT_LE(a.header.root_offset + a.header.root_length, root_limit);
  // Read in tile-id order, the data was written once where it stays: right after the first
  // 16 KiB (header and padded root), with metadata and leaves after it.
  EXPECT_EQ(a.header.root_offset + a.header.root_length, root_limit);
  EXPECT_EQ(a.header.data_offset, root_limit);
  EXPECT_EQ(a.header.metadata_offset, a.header.data_offset + a.header.data_length);
  EXPECT_EQ(a.header.leaf_offset, a.header.metadata_offset + a.header.metadata_length);
  EXPECT_EQ(r->archive.file_size, a.header.leaf_offset + a.header.leaf_length);
  EXPECT_EQ(r->archive.file_size, std::filesystem::file_size(dir / "out.pmtiles"));
  expect_same_tiles(dir / "in.mbtiles", a);
  expect_clustered(a);
}

TEST(Convert, VectorTilesStayAsTheyAreAndMetadataMergesTheJsonRow) {
  ov::testing::ScratchDir dir;
  std::vector<FixtureTile> tiles = {{0, 0, 0, gzip_compress(testing::mvt_tile("water"))},
                                    {1, 0, 0, gzip_compress(testing::mvt_tile("roads"))}};
  write_mbtiles(dir / "in.mbtiles",
                {{"name", "Streets"},
                 {"format", "pbf"},
                 {"bounds", "-10,-20,30,40"},
                 {"center", "5,6,9"},
                 {"minzoom", "0"},
                 {"maxzoom", "1"},
                 {"attribution", "(c) us"},
                 {"description", "d"},
                 {"type", "overlay"},
                 {"version", "1.2.0"},
                 {"json", R"({"vector_layers":[{"id":"water","fields":{}}],"version":"9","tilestats":{"layerCount":1}})"}},
                tiles);
  auto r = convert_mbtiles(dir / "in.mbtiles", dir / "out.pmtiles");
  ASSERT_TRUE(r) << r.error();
  auto a = testing::read_archive(dir / "out.pmtiles");
  expect_same_tiles(dir / "in.mbtiles", a);  // still gzip, byte for byte
  EXPECT_EQ(a.header.tile_type, TileType::mvt);
  EXPECT_EQ(a.header.tile_compression, Compression::gzip);
  EXPECT_EQ(a.header.min_lon_e7, -100000000);
  EXPECT_EQ(a.header.min_lat_e7, -200000000);
  EXPECT_EQ(a.header.max_lon_e7, 300000000);
  EXPECT_EQ(a.header.max_lat_e7, 400000000);
  EXPECT_EQ(a.header.center_lon_e7, 50000000);
  EXPECT_EQ(a.header.center_lat_e7, 60000000);
  EXPECT_EQ(a.header.center_zoom, 1);  // 9 clamped to the deepest zoom present
  auto meta = nlohmann::json::parse(a.metadata);
  EXPECT_EQ(meta["name"], "Streets");
  EXPECT_EQ(meta["format"], "pbf");
  EXPECT_EQ(meta["attribution"], "(c) us");
  EXPECT_EQ(meta["version"], "1.2.0");  // a row wins over the json row's member
  EXPECT_EQ(meta["vector_layers"][0]["id"], "water");
  EXPECT_EQ(meta["tilestats"]["layerCount"], 1);
  EXPECT_FALSE(meta.contains("json"));
  EXPECT_TRUE(r->warnings.empty());
}

TEST(Convert, TheTilesSignatureOverridesTheFormatRowAndBoundsComeFromTilesWhenMissing) {
  ov::testing::ScratchDir dir;
  std::string webp = std::string("RIFF\x24\0\0\0WEBPVP8 ", 16) + std::string(20, 'w');
  write_mbtiles(dir / "in.mbtiles", {{"format", "png"}, {"json", "not json"}, {"bounds", "1,2"}}, {{1, 0, 1, webp}});
  auto r = convert_mbtiles(dir / "in.mbtiles", dir / "out.pmtiles");
  ASSERT_TRUE(r) << r.error();
  auto a = testing::read_archive(dir / "out.pmtiles");
  EXPECT_EQ(a.header.tile_type, TileType::webp);
  EXPECT_EQ(nlohmann::json::parse(a.metadata)["format"], "webp");
  // The one tile is the north-west quarter of the world.
  EXPECT_EQ(a.header.min_lon_e7, -1800000000);
  EXPECT_EQ(a.header.max_lon_e7, 0);
  EXPECT_EQ(a.header.min_lat_e7, 0);
  EXPECT_EQ(a.header.max_lat_e7, to_e7(85.0511287798066));
  EXPECT_THAT(r->warnings, ::testing::Contains(HasSubstr("\"json\"")));
  EXPECT_THAT(r->warnings, ::testing::Contains(HasSubstr("\"bounds\"")));
}

// The metadata never names a tile format the header does not declare: a "format" row or a
// "format" member of the json row is dropped when the type is unknown.
TEST(Convert, MixedImageTypesAreDeclaredUnknownAndTheMetadataNamesNoFormat) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> metadata;
    std::vector<FixtureTile> tiles;
    Compression compression;
  };
  const std::vector<Case> cases = {
      {"png and jpeg, format row",
       {{"name", "m"}, {"format", "png"}},
       {{0, 0, 0, testing::fake_png(1)}, {1, 0, 0, testing::fake_jpeg(2)}},
       Compression::none},
      {"png and jpeg, format in the json row",
       {{"json", R"({"format":"jpg","vector_layers":[]})"}},
       {{0, 0, 0, testing::fake_png(1)}, {1, 0, 0, testing::fake_jpeg(2)}},
       Compression::none},
      {"gzip members that are not vector tiles",
       {{"format", "png"}},
       {{0, 0, 0, gzip_compress("plain text, not a tile")}},
       Compression::gzip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ov::testing::ScratchDir dir;
    write_mbtiles(dir / "in.mbtiles", c.metadata, c.tiles);
    auto r = convert_mbtiles(dir / "in.mbtiles", dir / "out.pmtiles");
    ASSERT_TRUE(r) << r.error();
    auto a = testing::read_archive(dir / "out.pmtiles");
    EXPECT_EQ(a.header.tile_type, TileType::unknown);
    EXPECT_EQ(a.header.tile_compression, c.compression);
    expect_same_tiles(dir / "in.mbtiles", a);
    auto meta = nlohmann::json::parse(a.metadata);
    EXPECT_FALSE(meta.contains("format")) << a.metadata;
    for (const auto& [name, value] : c.metadata)
      if (name != "format" && name != "json") {
        EXPECT_EQ(meta[name], value);
      }
  }
}

class RepeatedRows : public ::testing::TestWithParam<Layout> {};

// Whichever way the rows are read (by rowid from a table, by coordinates from an indexed
// view, or in one pass over a view without indexes), of the rows naming one tile the last one
// stored with data wins, and rows without data are left out.
TEST_P(RepeatedRows, KeepTheLastWithDataAndEmptyTilesAreLeftOut) {
  ov::testing::ScratchDir dir;
  FixtureTile null_tile{2, 1, 1, ""};
  null_tile.null_data = true;
  write_mbtiles(dir / "in.mbtiles", {},
                {{1, 0, 0, testing::fake_png(1)},  // 1/0/0 (TMS) three times, apart from one another
                 {1, 1, 0, testing::fake_png(3)},
                 {1, 0, 0, testing::fake_png(2)},
                 {2, 0, 0, ""},
                 null_tile,
                 {1, 0, 0, testing::fake_png(4)},
                 {0, 0, 0, testing::fake_png(5)},
                 {2, 3, 3, testing::fake_png(6)},  // then an empty row for the same tile
                 {2, 3, 3, ""},
                 {2, 2, 2, ""},  // an empty row, then data
                 {2, 2, 2, testing::fake_png(7)}},
                GetParam(), /*unique_index=*/false);
  {
    auto reader = MBTilesReader::open(dir / "in.mbtiles");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->can_fetch_tiles(), GetParam() != Layout::map_images_unindexed);
  }
  auto r = convert_mbtiles(dir / "in.mbtiles", dir / "out.pmtiles");
  ASSERT_TRUE(r) << r.error();
  auto a = testing::read_archive(dir / "out.pmtiles");
  EXPECT_EQ(a.tiles, (std::map<uint64_t, std::string>{{zxy_to_tile_id(0, 0, 0), testing::fake_png(5)},
                                                      {zxy_to_tile_id(1, 0, 1), testing::fake_png(4)},
                                                      {zxy_to_tile_id(1, 1, 1), testing::fake_png(3)},
                                                      {zxy_to_tile_id(2, 3, 0), testing::fake_png(6)},
                                                      {zxy_to_tile_id(2, 2, 1), testing::fake_png(7)}}));
  EXPECT_EQ(a.header.max_zoom, 2);
  EXPECT_EQ(r->rows, 11u);
  EXPECT_EQ(r->empty_tiles, 4u);
  EXPECT_EQ(r->archive.replaced_tiles, 2u);  // fake_png(1) and (2)
  EXPECT_THAT(r->warnings, ::testing::Contains(HasSubstr("more than one row")));
}

INSTANTIATE_TEST_SUITE_P(Layouts, RepeatedRows,
                         ::testing::Values(Layout::table, Layout::map_images, Layout::map_images_unindexed));

// A plain `tiles` table with the rows at the rowids given, in that order.
void write_rows_at(const std::filesystem::path& path, const std::vector<std::pair<int64_t, FixtureTile>>& rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "BEGIN; CREATE TABLE metadata (name TEXT, value TEXT);"
                         "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO tiles (rowid, zoom_level, tile_column, tile_row, tile_data) VALUES (?1, ?2, ?3, ?4, ?5)",
                               -1, &st, nullptr),
            SQLITE_OK);
  for (const auto& [rowid, t] : rows) {
    sqlite3_bind_int64(st, 1, rowid);
    sqlite3_bind_int(st, 2, t.z);
    sqlite3_bind_int(st, 3, t.x);
    sqlite3_bind_int(st, 4, t.tms_y);
    sqlite3_bind_blob(st, 5, t.data.data(), static_cast<int>(t.data.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Enough tiles for every reader and many batches: sizes from tiny to larger than a batch,
// repeated contents near one another and far apart. The same tiles give the same archive
// whatever rowids they are stored under and however far apart those are; of two rows of one
// tile at the two ends of the rowid range, the later wins.
TEST(Convert, TheSameTilesGiveTheSameBytesUnderAnyRowids) {
  ov::testing::ScratchDir dir;
  auto tiles = testing::full_pyramid(0, 6, [](int z, int x, int y) {
    const uint64_t seed = uint64_t(z) << 40 | uint64_t(x) << 20 | uint64_t(y);
    const uint64_t mix = seed * 0x9E3779B97F4A7C15ull >> 40;
    if (mix % 5 == 0) return testing::fake_png(7, 300);  // a repeated tile
    if (mix % 997 == 0) return testing::fake_png(seed, (3u << 19) + mix % 1000);  // 1.5 MB
    return testing::fake_png(seed, 16 + mix % 6000);
  });
  write_mbtiles(dir / "plain.mbtiles", {}, tiles, Layout::table, /*unique_index=*/false);

  // The same rows under rowids from far below zero to far above, in shuffled storage order,
  // plus an earlier row of the first tile that the last one replaces.
  std::vector<std::pair<int64_t, FixtureTile>> rows;
  rows.push_back({std::numeric_limits<int64_t>::min() + 1, {tiles[0].z, tiles[0].x, tiles[0].tms_y, testing::fake_png(99)}});
  for (std::size_t i = 1; i < tiles.size(); ++i) {
    const auto k = static_cast<int64_t>((i * 2654435761u) % tiles.size());
    rows.push_back({k % 3 == 0 ? -k * 1000003 : k << 40, tiles[i]});
  }
  rows.push_back({std::numeric_limits<int64_t>::max(), tiles[0]});
  write_rows_at(dir / "sparse.mbtiles", rows);

  auto plain = convert_mbtiles(dir / "plain.mbtiles", dir / "plain.pmtiles");
  ASSERT_TRUE(plain) << plain.error();
  auto sparse = convert_mbtiles(dir / "sparse.mbtiles", dir / "sparse.pmtiles");
  ASSERT_TRUE(sparse) << sparse.error();
  EXPECT_EQ(sparse->archive.replaced_tiles, 1u);
  EXPECT_EQ(plain->archive.replaced_tiles, 0u);
  EXPECT_EQ(sparse->rows, tiles.size() + 1);
  auto a = testing::read_archive(dir / "sparse.pmtiles");
  expect_same_tiles(dir / "plain.mbtiles", a);
  expect_clustered(a);
  EXPECT_LT(a.header.tile_contents, tiles.size());
  EXPECT_TRUE(file_bytes(dir / "plain.pmtiles") == file_bytes(dir / "sparse.pmtiles"));
}

// Without an index, the keys are listed on several connections at once, each over its own
// stretch of rowids; of two bad rows, the one a single pass meets first is the one reported:
// the first stored, or with an index on the keys, the first in its order.
TEST(Convert, TheFirstBadRowInOnePassIsTheOneReported) {
  ov::testing::ScratchDir dir;
  std::vector<std::pair<int64_t, FixtureTile>> rows;
  auto tiles = testing::full_pyramid(0, 5, [](int z, int x, int y) { return testing::fake_png(uint64_t(z * 10000 + x * 100 + y)); });
  for (std::size_t i = 0; i < tiles.size(); ++i) rows.push_back({static_cast<int64_t>(i) * 1000, tiles[i]});
  rows.push_back({static_cast<int64_t>(tiles.size()) * 1000 - 1, {3, 9, 0, testing::fake_png(1)}});  // late: column 9 at zoom 3
  rows.push_back({-5, {40, 0, 0, testing::fake_png(2)}});                                           // first: zoom 40
  write_rows_at(dir / "bad.mbtiles", rows);
  auto r = convert_mbtiles(dir / "bad.mbtiles", dir / "out.pmtiles");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("unsupported zoom level 40"));
  EXPECT_FALSE(std::filesystem::exists(dir / "out.pmtiles"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "bad.mbtiles").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  r = convert_mbtiles(dir / "bad.mbtiles", dir / "out.pmtiles");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("zoom 3, column 9"));
}

void exec_sql(const std::filesystem::path& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// The keys reach the readers in tile-id order through a sorter. With room for a few dozen
// keys in memory (hundreds of sorted runs in the scratch file) the archive is the one made
// with every key in memory, however the keys are listed: level by level from an index in
// zoom order; first, on several connections over stretches of rowids (no index, and some
// tiles stored twice, the later row winning); first, from a view; first, because a level
// stored as blobs sorts after every number in the index. Nothing is left beside the output.
TEST(Convert, KeysSortedInATinyBudgetGiveTheSameArchive) {
  ov::testing::ScratchDir dir;
  auto tiles = testing::full_pyramid(0, 7, [](int z, int x, int y) {
    const uint64_t seed = uint64_t(z) << 40 | uint64_t(x) << 20 | uint64_t(y);
    const uint64_t mix = seed * 0x9E3779B97F4A7C15ull >> 40;
    if (mix % 5 == 0) return testing::fake_png(7, 100);
    return testing::fake_png(seed, 16 + mix % 200);
  });
  std::vector<testing::FixtureTile> twice;  // earlier rows of some tiles, replaced by the later ones
  for (std::size_t i = 0; i < tiles.size(); i += 97) twice.push_back({tiles[i].z, tiles[i].x, tiles[i].tms_y, testing::fake_png(i, 50)});
  twice.insert(twice.end(), tiles.begin(), tiles.end());

  const std::vector<std::pair<std::string, std::string>> metadata = {{"name", "keys"}};
  write_mbtiles(dir / "reference.mbtiles", metadata, tiles);
  auto reference = convert_mbtiles(dir / "reference.mbtiles", dir / "reference.pmtiles");
  ASSERT_TRUE(reference) << reference.error();
  const std::string expected = file_bytes(dir / "reference.pmtiles");

  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    bool by_zoom;
    uint64_t replaced;
  };
  const std::vector<Case> cases = {
      {"indexed", [&](const auto& p) { write_mbtiles(p, metadata, tiles); }, true, 0},
      {"unindexed", [&](const auto& p) { write_mbtiles(p, metadata, twice, Layout::table, false); }, false,
       twice.size() - tiles.size()},
      {"view", [&](const auto& p) { write_mbtiles(p, metadata, tiles, Layout::map_images); }, false, 0},
      {"blob_zoom",
       [&](const auto& p) {
         write_mbtiles(p, metadata, tiles);
         exec_sql(p, "UPDATE tiles SET zoom_level = CAST(zoom_level AS BLOB) WHERE zoom_level = 3");
       },
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ov::testing::ScratchDir case_dir;
    const auto in = case_dir / "in.mbtiles";
    c.make(in);
    {
      auto reader = MBTilesReader::open(in);
      ASSERT_TRUE(reader);
      EXPECT_EQ(reader->lists_keys_by_zoom(), c.by_zoom);
    }
    for (std::size_t memory : {std::size_t{16} << 20, std::size_t{1024}}) {
      SCOPED_TRACE(memory);
      ConvertOptions options;
      options.key_memory = memory;
      auto r = convert_mbtiles(in, case_dir / "out.pmtiles", {}, options);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->rows, c.name == "unindexed" ? twice.size() : tiles.size());
      EXPECT_EQ(r->archive.replaced_tiles, c.replaced);
      if (memory > 1024)
        EXPECT_EQ(r->key_runs_spilled, 0u);
      else
        EXPECT_GT(r->key_runs_spilled, 100u);
      EXPECT_TRUE(file_bytes(case_dir / "out.pmtiles") == expected);
      EXPECT_EQ(names_in(case_dir.path()), (std::set<std::string>{"in.mbtiles", "out.pmtiles"}));
    }
  }
}

// The levels listed first are read while the listing goes on; a bad row in the last level
// listed still fails the conversion with its own message, also when the zoom range asked for
// leaves that level out, and nothing is written.
TEST(Convert, ABadRowInTheLastLevelListedFailsTheWholeConversion) {
  ov::testing::ScratchDir dir;
  auto tiles = testing::full_pyramid(0, 7, [](int z, int x, int y) { return testing::fake_png(uint64_t(z) << 40 | uint64_t(x) << 20 | uint64_t(y)); });
  tiles.push_back({8, 300, 0, testing::fake_png(1)});
  write_mbtiles(dir / "bad.mbtiles", {}, tiles);
  std::filesystem::create_directory(dir / "out");
  ConvertOptions up_to_6;
  up_to_6.max_zoom = 6;
  for (const ConvertOptions& options : {ConvertOptions{}, up_to_6}) {
    auto r = convert_mbtiles(dir / "bad.mbtiles", dir / "out" / "out.pmtiles", {}, options);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("zoom 8, column 300"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));
  }
}

TEST(Convert, FailuresLeaveNothingBehindAndKeepAnExistingOutput) {
  ov::testing::ScratchDir dir;
  write_mbtiles(dir / "unknown.mbtiles", {}, {{0, 0, 0, "not an image"}});
  write_mbtiles(dir / "empty.mbtiles", {}, {});
  write_mbtiles(dir / "blank.mbtiles", {}, {{0, 0, 0, ""}});
  write_mbtiles(dir / "grid.mbtiles", {}, {{1, 2, 0, testing::fake_png(1)}});
  write_mbtiles(dir / "deep.mbtiles", {}, {{32, 0, 0, testing::fake_png(1)}});
  ov::testing::write_file(dir / "text.mbtiles", "hello, not a database at all");
  ov::testing::write_file(dir / "zero.mbtiles", "");
  {
    sqlite3* db = nullptr;
    sqlite3_open((dir / "notiles.mbtiles").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE metadata (name TEXT, value TEXT)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  std::filesystem::create_directory(dir / "out");
  ov::testing::write_file(dir / "out" / "old.pmtiles", "previous output");
  struct Case {
    std::string input, message;
  };
  for (const Case& c : std::vector<Case>{
           {"missing.mbtiles", "input not found"},
           {"text.mbtiles", "not an SQLite database"},
           {"zero.mbtiles", "input is empty"},
           {"notiles.mbtiles", "no tiles table"},
           {"empty.mbtiles", "holds no tiles"},
           {"blank.mbtiles", "every tile is empty"},
           {"unknown.mbtiles", "unknown tile format"},
           {"grid.mbtiles", "outside its zoom level's grid"},
           {"deep.mbtiles", "unsupported zoom level 32"},
       }) {
    for (const char* out : {"new.pmtiles", "old.pmtiles"}) {
      auto r = convert_mbtiles(dir / c.input, dir / "out" / out);
      ASSERT_FALSE(r) << c.input;
      EXPECT_THAT(r.error(), HasSubstr(c.message)) << c.input;
      EXPECT_EQ(names_in(dir / "out"), std::set<std::string>{"old.pmtiles"}) << c.input;
      EXPECT_EQ(ov::testing::read_file(dir / "out" / "old.pmtiles"), "previous output");
    }
  }
  auto same = convert_mbtiles(dir / "grid.mbtiles", dir / "grid.mbtiles");
  ASSERT_FALSE(same);
  EXPECT_THAT(same.error(), HasSubstr("would replace the input"));
  auto folder = convert_mbtiles(dir / "empty.mbtiles", dir / "out");
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error(), HasSubstr("the output is a folder"));
  auto nowhere = convert_mbtiles(dir / "unknown.mbtiles", dir / "no-such-folder" / "x.pmtiles");
  ASSERT_FALSE(nowhere);
  EXPECT_THAT(nowhere.error(), HasSubstr("cannot create the output"));
}

TEST(Convert, ReplacesAnExistingOutputOnSuccess) {
  ov::testing::ScratchDir dir;
  write_mbtiles(dir / "in.mbtiles", {}, {{0, 0, 0, testing::fake_png(1)}});
  ov::testing::write_file(dir / "out.pmtiles", "previous output");
  ASSERT_TRUE(convert_mbtiles(dir / "in.mbtiles", dir / "out.pmtiles"));
  EXPECT_EQ(testing::read_archive(dir / "out.pmtiles").tiles.size(), 1u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in.mbtiles", "out.pmtiles"}));
}

// Copies a WAL-mode database together with its log while a writer still holds it open, so
// that the copy's log holds committed changes that are not yet in the main file.
void make_wal_with_pending_log(const std::filesystem::path& dir, const std::string& name) {
  testing::write_mbtiles(dir / "live.mbtiles", {}, {{0, 0, 0, testing::fake_png(1)}}, Layout::table, true, true);
  sqlite3* db = nullptr;
  sqlite3_open((dir / "live.mbtiles").c_str(), &db);
  sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
  std::string png = testing::fake_png(2);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (1, 0, 0, ?1)", -1, &st, nullptr);
  sqlite3_bind_blob(st, 1, png.data(), static_cast<int>(png.size()), SQLITE_TRANSIENT);
  sqlite3_step(st);
  sqlite3_finalize(st);
  std::filesystem::copy_file(dir / "live.mbtiles", dir / name);
  std::filesystem::copy_file(dir / "live.mbtiles-wal", dir / (name + "-wal"));
  sqlite3_close(db);
  std::filesystem::remove(dir / "live.mbtiles");
}

TEST(Convert, ReadsWalDatabasesWithoutChangingThem) {
  ov::testing::ScratchDir dir;
  std::filesystem::create_directory(dir / "clean");
  testing::write_mbtiles(dir / "clean" / "wal.mbtiles", {}, {{0, 0, 0, testing::fake_png(1)}}, Layout::table, true, true);
  const std::string clean_before = ov::testing::read_file(dir / "clean" / "wal.mbtiles");
  ASSERT_TRUE(convert_mbtiles(dir / "clean" / "wal.mbtiles", dir / "clean.pmtiles"));
  EXPECT_EQ(testing::read_archive(dir / "clean.pmtiles").tiles.size(), 1u);
  EXPECT_EQ(ov::testing::read_file(dir / "clean" / "wal.mbtiles"), clean_before);
  EXPECT_EQ(names_in(dir / "clean"), std::set<std::string>{"wal.mbtiles"});  // no -wal or -shm made beside it

  // With changes still in the log, SQLite reads the log (through a -shm file it makes).
  std::filesystem::create_directory(dir / "in");
  make_wal_with_pending_log(dir / "in", "wal.mbtiles");
  const std::string before = ov::testing::read_file(dir / "in" / "wal.mbtiles");
  const std::string log_before = ov::testing::read_file(dir / "in" / "wal.mbtiles-wal");
  auto r = convert_mbtiles(dir / "in" / "wal.mbtiles", dir / "out.pmtiles");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(testing::read_archive(dir / "out.pmtiles").tiles.size(), 2u);  // the logged tile too
  EXPECT_EQ(ov::testing::read_file(dir / "in" / "wal.mbtiles"), before);
  EXPECT_EQ(ov::testing::read_file(dir / "in" / "wal.mbtiles-wal"), log_before);
}

// Runs `fn` where the input folder cannot be written: as an unprivileged user in a child
// process when the tests run as root (root writes anywhere), else after taking the folder's
// write permission away. Answers fn's exit code.
int in_unwritable_folder(const std::filesystem::path& folder, const std::function<int()>& fn) {
  if (::geteuid() != 0) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                             std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
    int rc = fn();
    std::filesystem::permissions(folder, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    return rc;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

TEST(Convert, WalDatabaseInAFolderThatCannotBeWritten) {
  ov::testing::ScratchDir dir;
  std::filesystem::create_directory(dir / "in");
  std::filesystem::create_directory(dir / "out");
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  std::filesystem::permissions(dir / "out", std::filesystem::perms::all);
  testing::write_mbtiles(dir / "in" / "clean.mbtiles", {}, {{0, 0, 0, testing::fake_png(1)}}, Layout::table, true, true);
  make_wal_with_pending_log(dir / "in", "pending.mbtiles");
  for (const auto& e : std::filesystem::directory_iterator(dir / "in"))
    std::filesystem::permissions(e.path(), std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                               std::filesystem::perms::others_read);
  const auto before = names_in(dir / "in");
  int rc = in_unwritable_folder(dir / "in", [&]() -> int {
    // Without a log the file is read as immutable, exactly.
    auto clean = convert_mbtiles(dir / "in" / "clean.mbtiles", dir / "out" / "clean.pmtiles");
    if (!clean) return 1;
    if (testing::read_archive(dir / "out" / "clean.pmtiles").tiles.size() != 1) return 2;
    // With changes pending in the log, reading as immutable would silently drop them.
    auto pending = convert_mbtiles(dir / "in" / "pending.mbtiles", dir / "out" / "pending.pmtiles");
    if (pending || pending.error().find("write-ahead log") == std::string::npos) return 3;
    if (std::filesystem::exists(dir / "out" / "pending.pmtiles")) return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(names_in(dir / "in"), before);
}

// Also while the number of wanted rows is not known yet (keys listed level by level, some
// levels left out) and without an index (keys listed first).
TEST(Convert, ReportsWholePercentagesOnceEachUpTo100) {
  ov::testing::ScratchDir dir;
  const auto tiles = testing::full_pyramid(0, 6, [](int z, int x, int y) {
    return testing::fake_png(uint64_t(z * 10000 + x * 100 + y));
  });
  write_mbtiles(dir / "indexed.mbtiles", {}, tiles);
  write_mbtiles(dir / "unindexed.mbtiles", {}, tiles, Layout::table, /*unique_index=*/false);
  ConvertOptions from_2;
  from_2.min_zoom = 2;
  for (const char* input : {"indexed.mbtiles", "unindexed.mbtiles"})
    for (const ConvertOptions& options : {ConvertOptions{}, from_2}) {
      SCOPED_TRACE(input);
      std::vector<int> seen;
      ASSERT_TRUE(convert_mbtiles(dir / input, dir / "out.pmtiles", [&](int p) { seen.push_back(p); }, options));
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.front(), 0);
      EXPECT_EQ(seen.back(), 100);
      EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
      EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
      EXPECT_THAT(seen, ::testing::Contains(90));  // every row read
    }
}

TEST(Metadata, BoundsAndCenterRows) {
  EXPECT_TRUE(parse_bounds("-180,-85.0511,180,85.0511"));
  auto snapped = parse_bounds("0.0,-85.0,180.00000000000003,0.0");
  ASSERT_TRUE(snapped);
  EXPECT_EQ(snapped->east, 180);
  EXPECT_FALSE(parse_bounds("10,0,5,1"));
  EXPECT_FALSE(parse_bounds("-181,0,5,1"));
  EXPECT_FALSE(parse_bounds("a,b,c,d"));
  EXPECT_FALSE(parse_bounds(""));
  auto c = parse_center(" -75.9375, 38.788894, 6");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->zoom, 6);
  EXPECT_FALSE(parse_center("1,2,3,4"));
}

}  // namespace
}  // namespace ov::pmtiles
