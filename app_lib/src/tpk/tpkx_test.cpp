#include "tpk/tpkx.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>

#include <fmt/format.h>
#include <tuple>

#include "support/support.h"
#include "tpk/bundle_v2.h"
#include "support/tpkx_package.h"

namespace ov::tpk {
namespace {

namespace fs = std::filesystem;
using ov::testing::ScratchDir;
using testing::BundleV2;
using testing::Entry;
using testing::RootOptions;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- the V2 bundle index -------------------------------------------------------------------

TEST(BundleV2Index, TilesComeRowByRowFromTheIndexInsideTheBundle) {
  BundleV2 b;
  b.add(0, 0, testing::png_tile("r0c0"));
  b.add(1, 2, testing::png_tile("r1c2"));    // slot 130
  b.add(127, 127, testing::jpg_tile("last"));
  auto tiles = v2_bundle_tiles(BundleOrigin{9, 128, 256}, bytes_of(b.bytes()));
  ASSERT_TRUE(tiles) << tiles.error();
  ASSERT_EQ(tiles->size(), 3u);
  const auto text = [](const Tile& t) { return std::string(reinterpret_cast<const char*>(t.data.data()), t.data.size()); };
  EXPECT_EQ((*tiles)[0].row, 128u);
  EXPECT_EQ((*tiles)[0].col, 256u);
  EXPECT_EQ(text((*tiles)[0]), testing::png_tile("r0c0"));
  EXPECT_EQ((*tiles)[1].row, 129u);  // the slot runs along a row first
  EXPECT_EQ((*tiles)[1].col, 258u);
  EXPECT_EQ(text((*tiles)[1]), testing::png_tile("r1c2"));
  EXPECT_EQ((*tiles)[2].row, 255u);
  EXPECT_EQ((*tiles)[2].col, 383u);
  EXPECT_EQ(text((*tiles)[2]), testing::jpg_tile("last"));

  // At level 1 the grid is 2 x 2: row 1 column 2 lies outside it and is passed over.
  auto small = v2_bundle_tiles(BundleOrigin{1, 0, 0}, bytes_of(b.bytes()));
  ASSERT_TRUE(small);
  ASSERT_EQ(small->size(), 1u);
  EXPECT_EQ((*small)[0].level, 1u);
}

TEST(BundleV2Index, DamageIsToldNotSkipped) {
  struct Case {
    const char* what;
    std::function<void(std::string&, BundleV2&)> damage;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", [](std::string& s, BundleV2&) { s.clear(); }, "header cut short (0 bytes)"},
      {"short header", [](std::string& s, BundleV2&) { s.resize(40); }, "header cut short (40 bytes)"},
      {"version", [](std::string& s, BundleV2& b) { b.put32(0, 1); s = b.bytes(); }, "unknown bundle version 1"},
      {"index size", [](std::string& s, BundleV2& b) { b.put32(60, 1000); s = b.bytes(); },
       "unexpected index layout (offset size 5, index size 1000)"},
      {"offset size", [](std::string& s, BundleV2& b) { b.put32(12, 4); s = b.bytes(); },
       "unexpected index layout (offset size 4, index size 131072)"},
      {"cut in the tiles", [](std::string& s, BundleV2&) { s.resize(s.size() - 3); }, "bundle cut short"},
      {"cut in the index", [](std::string& s, BundleV2& b) { b.put64(24, 1000); s = b.bytes().substr(0, 1000); },
       "tile index cut short"},
      {"record past the end", [](std::string& s, BundleV2& b) { b.set_record(7, s.size() - 2, 10); s = b.bytes(); },
       "tile record 7 points outside the bundle"},
      {"record in the index", [](std::string& s, BundleV2& b) { b.set_record(9, 64, 16); s = b.bytes(); },
       "tile record 9 points outside the bundle (offset 64, 16 bytes)"},
  };
  for (const auto& c : cases) {
    BundleV2 b;
    b.add(0, 0, testing::png_tile("a"));
    std::string bytes = b.bytes();
    c.damage(bytes, b);
    auto tiles = v2_bundle_tiles(BundleOrigin{3, 0, 0}, bytes_of(bytes));
    ASSERT_FALSE(tiles) << c.what;
    EXPECT_TRUE(tiles.error().starts_with(c.expected)) << c.what << ": " << tiles.error();
  }
}

TEST(BundleV2Index, TheHeaderAloneTellsACutBundle) {
  BundleV2 b;
  b.add(0, 0, testing::png_tile("a"));
  const std::string bytes = b.bytes();
  const auto head = bytes_of(bytes).first(kV2HeaderSize);
  EXPECT_TRUE(check_v2_header(head, bytes.size()));
  auto cut = check_v2_header(head, bytes.size() - 1);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), fmt::format("bundle cut short ({} of {} bytes)", bytes.size() - 1, bytes.size()));
  // A header that declares no more than is there, on a file too short for its index.
  BundleV2 tiny;
  tiny.put64(24, 100);
  auto short_index = check_v2_header(bytes_of(tiny.bytes()).first(kV2HeaderSize), 100);
  ASSERT_FALSE(short_index);
  EXPECT_EQ(short_index.error(), "tile index cut short");
}

TEST(BundleV2Index, CorpusBundlesParseWhole) {
  OV_REQUIRE_CORPUS(corpus);
  for (const auto& e : fs::recursive_directory_iterator(corpus / "tpkx" / "exploded")) {
    if (e.path().extension() != ".bundle") continue;
    const std::string bytes = ov::testing::read_file(e.path());
    auto records = parse_v2_index(bytes_of(bytes), bytes.size());
    ASSERT_TRUE(records) << e.path() << ": " << records.error();
    EXPECT_FALSE(records->empty()) << e.path();
  }
}

// ---- root.json -----------------------------------------------------------------------------

TEST(RootJson, StandardSchemeGivesItsLevels) {
  auto s = parse_root_json(testing::root_json());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->bundles_path, "tile");
  EXPECT_EQ(s->tile_format, "PNG");
  auto range = validate_root(*s);
  ASSERT_TRUE(range) << range.error();
  EXPECT_EQ(range->min, 0u);
  EXPECT_EQ(range->max, 2u);
  EXPECT_EQ(level_count(*s, *range), 3u);

  // Without minLOD/maxLOD the described levels give the range.
  std::string j = testing::root_json(RootOptions{.lods = {3, 4, 7}});
  for (const char* key : {"\"minLOD\":0,", "\"maxLOD\":2,"}) j.erase(j.find(key), std::string_view(key).size());
  auto range2 = validate_root(*parse_root_json(j));
  ASSERT_TRUE(range2) << range2.error();
  EXPECT_EQ(range2->min, 3u);
  EXPECT_EQ(range2->max, 7u);
}

TEST(RootJson, RefusalsSayWhatThePackageUsesAndWhatToDo) {
  struct Case {
    RootOptions o;
    std::string message;
  };
  const Case cases[] = {
      {{.rows = "512", .cols = "512"},
       "this .tpkx uses 512px tiles; only standard 256px caches are supported. Re-export it with 256 \u00d7 256 pixel "
       "tiles."},
      {{.wkid = "4326", .latest_wkid = "4326"},
       "this .tpkx isn't in Web Mercator (spatial reference WKID 4326). Orvane tiles are Web Mercator; re-export the "
       "package in Web Mercator (WKID 3857) from ArcGIS Pro."},
      {{.origin_x = "-400", .origin_y = "400"},
       "this .tpkx uses a non-standard tile origin (not the Web Mercator top-left); its levels can't be mapped to "
       "standard web tiles. Re-export it with the standard Web Mercator tiling scheme."},
      {{.storage_format = "esriMapCacheStorageModeExploded"},
       "this .tpkx uses the \u201cesriMapCacheStorageModeExploded\u201d storage format, not the Compact V2 bundles "
       "this tool reads. Re-export it as a .tpkx tile package from ArcGIS Pro."},
      {{.lods = {}}, "this .tpkx has no cache levels (no lods in root.json)."},
  };
  for (const auto& c : cases) {
    auto s = parse_root_json(testing::root_json(c.o));
    ASSERT_TRUE(s) << s.error();
    auto r = validate_root(*s);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // A level whose resolution is 2 % off the web map scale.
  std::string j = testing::root_json();
  const std::string res = testing::standard_resolution(1);
  j.replace(j.find(res), res.size(), "79800");
  auto r = validate_root(*parse_root_json(j));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "this .tpkx uses a non-standard tiling scheme (level 1 resolution doesn't match the standard web map "
            "scale). Re-export it with the standard Web Mercator tiling scheme.");
  // Only the levels the package holds are checked: level 4 lies outside minLOD..maxLOD.
  std::string k = testing::root_json();
  const std::string res4 = testing::standard_resolution(4);
  k.replace(k.find(res4), res4.size(), "1");
  EXPECT_TRUE(validate_root(*parse_root_json(k)));
}

TEST(RootJson, TextThatIsNotAnObjectIsAParseError) {
  for (std::string_view text : {"", "{", "[1,2]", "\"root\"", "{\"a\":1}garbage"}) {
    auto s = parse_root_json(text);
    ASSERT_FALSE(s) << text;
    EXPECT_TRUE(s.error().starts_with("root.json parse error: ")) << s.error();
  }
  // A full extent is kept (as metres of Web Mercator) only when it is in Web Mercator.
  auto merc = parse_root_json(R"({"fullExtent":{"xmin":-20037508.342789244,"ymin":0,"xmax":0,"ymax":20037508.342789244,)"
                              R"("spatialReference":{"wkid":102100}}})");
  ASSERT_TRUE(merc && merc->full_extent);
  const auto deg = mercator_to_lonlat(*merc->full_extent);
  EXPECT_NEAR(deg[0], -180, 1e-9);
  EXPECT_NEAR(deg[1], 0, 1e-9);
  EXPECT_NEAR(deg[2], 0, 1e-9);
  EXPECT_NEAR(deg[3], 85.0511287798, 1e-9);
  auto geo = parse_root_json(R"({"fullExtent":{"xmin":-10,"ymin":0,"xmax":10,"ymax":5,"spatialReference":{"wkid":4326}}})");
  ASSERT_TRUE(geo);
  EXPECT_FALSE(geo->full_extent);
  // Members of the wrong type keep their defaults and are then judged like missing ones.
  auto s = parse_root_json(R"({"tileInfo":{"rows":"256","lods":{"level":0}},"spatialReference":[3857]})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->lods.empty());
  EXPECT_EQ(s->wkid, 0);
}

// ---- packages --------------------------------------------------------------------------------

using Rows = std::vector<std::vector<std::string>>;
Rows query(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  Rows rows;
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* t = static_cast<const char*>(sqlite3_column_blob(st, i));
      row.push_back(t ? std::string(t, sqlite3_column_bytes(st, i)) : "NULL");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

class Tpkx : public ::testing::Test {
 protected:
  ScratchDir dir;
  fs::path write(const std::string& name, const std::vector<Entry>& entries) {
    const auto p = dir / name;
    testing::write_zip(p, entries);
    return p;
  }
  /// Levels 0-2: one tile at level 0, four at level 1 (one of them JPEG), one at level 2.
  std::vector<Entry> standard(bool deflate = false) {
    BundleV2 l0, l1, l2;
    l0.add(0, 0, testing::png_tile("z0"));
    l1.add(0, 0, testing::png_tile("z1 r0 c0"));
    l1.add(0, 1, testing::png_tile("z1 r0 c1"));
    l1.add(1, 0, testing::jpg_tile("z1 r1 c0"));
    l1.add(1, 1, testing::png_tile("z1 r1 c1"));
    l2.add(1, 3, testing::png_tile("z2 r1 c3"));
    return {{"iteminfo.json", "{}"},
            {"root.json", testing::root_json(), deflate},
            testing::bundle_v2_entry(0, 0, 0, l0, deflate),
            testing::bundle_v2_entry(1, 0, 0, l1, deflate),
            testing::bundle_v2_entry(2, 0, 0, l2, deflate)};
  }
};

TEST_F(Tpkx, ConvertsToMbtilesWithTheTilesUnchanged) {
  for (bool deflate : {false, true}) {
    const auto pkg = write("roads.2024.tpkx", standard(deflate));
    auto summary = check_tpkx(pkg);
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(summary->levels.min, 0u);
    EXPECT_EQ(summary->levels.max, 2u);
    EXPECT_EQ(summary->level_count, 3u);
    EXPECT_EQ(summary->tile_format, "PNG");
    EXPECT_EQ(summary->bundles, 3u);

    std::vector<double> fractions;
    const auto mb = dir / "out.mbtiles";
    auto n = tpkx_to_mbtiles(
        pkg, mb,
        [&](std::string_view stage, double f) {
          EXPECT_EQ(stage, "Reading Esri tile package (.tpkx)");
          fractions.push_back(f);
        },
        [] { return false; });
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 6u);
    ASSERT_EQ(fractions.size(), 3u);
    EXPECT_NEAR(fractions[0], 0.7 / 3, 1e-12);
    EXPECT_NEAR(fractions[2], 0.7, 1e-12);

    // TMS rows: row r at level z is stored as 2^z - 1 - r.
    const Rows tiles = query(mb, "SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles ORDER BY 1, 2, 3");
    const Rows expected = {{"0", "0", "0", testing::png_tile("z0")},         {"1", "0", "0", testing::jpg_tile("z1 r1 c0")},
                           {"1", "0", "1", testing::png_tile("z1 r0 c0")},   {"1", "1", "0", testing::png_tile("z1 r1 c1")},
                           {"1", "1", "1", testing::png_tile("z1 r0 c1")},   {"2", "3", "2", testing::png_tile("z2 r1 c3")}};
    EXPECT_EQ(tiles, expected);
    const Rows meta = query(mb, "SELECT name, value FROM metadata");
    const Rows expected_meta = {{"name", "roads.2024"}, {"format", "png"},   {"type", "overlay"},
                                {"version", "1.2"},     {"minzoom", "0"},    {"maxzoom", "2"},
                                {"bounds", "90.000000,0.000000,180.000000,66.513260"}};
    EXPECT_EQ(meta, expected_meta);
    fs::remove(mb);
  }
}

TEST_F(Tpkx, CancellationEndsTheBundleLoop) {
  const auto pkg = write("c.tpkx", standard());
  int asked = 0;
  auto n = tpkx_to_mbtiles(pkg, dir / "c.mbtiles", nullptr, [&] { return ++asked == 2; });
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().cancelled);
  EXPECT_EQ(n.error().message, "cancelled");
  EXPECT_EQ(asked, 2);
}

TEST_F(Tpkx, BrokenPackagesGetOneMessageEach) {
  BundleV2 bad;
  bad.add(0, 0, testing::png_tile("x"));
  bad.set_record(5, 1u << 30, 4);
  auto with_bad_bundle = standard();
  with_bad_bundle.push_back(testing::bundle_v2_entry(3, 0, 0, bad));
  auto no_root = standard();
  no_root.erase(no_root.begin() + 1);
  auto no_bundles = standard();
  no_bundles.resize(2);
  auto bad_json = standard();
  bad_json[1].data = "{\"tileInfo\":";
  auto empty_bundles = standard();
  for (std::size_t i = 2; i < empty_bundles.size(); ++i) empty_bundles[i].data = BundleV2().bytes();
  // A root.json far larger than any real one (white space after the document), refused unread.
  auto huge_root = standard();
  huge_root[1].data += std::string(kMaxRootJsonBytes, ' ');
  huge_root[1].deflate = true;

  struct Case {
    std::string file;
    std::vector<Entry> entries;
    std::string message;  // the start of it
    bool at_inspection;   // inspection finds it too (else only conversion does)
  };
  const std::vector<Case> cases = {
      {"bad.tpkx", with_bad_bundle,
       "this .tpkx is damaged: the tile bundle tile/L03/R0000C0000.bundle has a broken tile index (tile record 5 "
       "points outside the bundle",
       true},
      {"noroot.tpkx", no_root, "no root.json found inside this .tpkx.", true},
      {"nobundles.tpkx", no_bundles, "this .tpkx contains no tile bundles.", true},
      {"json.tpkx", bad_json, "root.json parse error: ", true},
      {"huge.tpkx", huge_root, "this .tpkx's root.json is " + std::to_string(huge_root[1].data.size()) +
                                   " bytes, over the limit of 1 MiB (a real one has a few kilobytes).",
       true},
      {"empty.tpkx", empty_bundles, "no tiles could be read from this .tpkx (it may be empty or corrupt).", false},
  };
  for (const auto& c : cases) {
    const auto pkg = write(c.file, c.entries);
    auto summary = check_tpkx(pkg);
    auto n = tpkx_to_mbtiles(pkg, dir / "x.mbtiles", nullptr, nullptr);
    ASSERT_FALSE(n) << c.file;
    EXPECT_TRUE(n.error().message.starts_with(c.message)) << c.file << ": " << n.error().message;
    EXPECT_FALSE(n.error().scheme) << c.file;
    if (c.at_inspection) {
      ASSERT_FALSE(summary) << c.file;
      EXPECT_TRUE(summary.error().message.starts_with(c.message)) << c.file << ": " << summary.error().message;
    }
    fs::remove(dir / "x.mbtiles");
  }

  // A scheme refusal is marked as one (another reader may still open the package).
  auto scheme = standard();
  scheme[1].data = testing::root_json(RootOptions{.wkid = "4326", .latest_wkid = "4326"});
  auto refused = check_tpkx(write("wgs.tpkx", scheme));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().scheme);

  // Truncated packages: the archive's directory is gone, or a bundle's bytes are.
  const std::string whole = testing::zip_bytes(standard());
  for (std::size_t keep : {std::size_t{0}, std::size_t{100}, whole.size() / 2, whole.size() - 10}) {
    ov::testing::write_file(dir / "cut.tpkx", std::string_view(whole).substr(0, keep));
    auto s = check_tpkx(dir / "cut.tpkx");
    ASSERT_FALSE(s) << keep;
    EXPECT_TRUE(s.error().message.starts_with("\u201ccut.tpkx\u201d isn't a readable .tpkx (zip): ")) << s.error().message;
  }
  auto missing = check_tpkx(dir / "missing.tpkx");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("can't open ")) << missing.error().message;
}

TEST_F(Tpkx, CorpusPackageReadsWhole) {
  OV_REQUIRE_CORPUS(corpus);
  auto summary = check_tpkx(corpus / "tpkx" / "Usa.tpkx");
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->levels.min, 0u);
  EXPECT_EQ(summary->levels.max, 5u);
  EXPECT_EQ(summary->level_count, 6u);
  EXPECT_EQ(summary->tile_format, "PNG");
  auto n = tpkx_to_mbtiles(corpus / "tpkx" / "Usa.tpkx", dir / "usa.mbtiles", nullptr, nullptr);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1u + 1 + 4 + 9 + 30 + 99);
  EXPECT_EQ(query(dir / "usa.mbtiles", "SELECT value FROM metadata WHERE name = 'maxzoom'"), Rows{{"5"}});
}

}  // namespace
}  // namespace ov::tpk
