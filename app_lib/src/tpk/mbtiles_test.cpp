#include "tpk/mbtiles.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>

#include "support/run_program.h"
#include "support/support.h"
#include "tpk/bundle.h"
#include "support/tile_package.h"

namespace ov::tpk {
namespace {

namespace fs = std::filesystem;
using ov::testing::run_program;
using ov::testing::ScratchDir;
using testing::Bundle;
using testing::ConfOptions;
using testing::Entry;

using Rows = std::vector<std::vector<std::string>>;

/// Every row of a query, each value as text ("NULL" for null), read with SQLite directly.
Rows query(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  Rows rows;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << db_path;
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* t = sqlite3_column_text(st, i);
      const int n = sqlite3_column_bytes(st, i);
      row.push_back(t ? std::string(reinterpret_cast<const char*>(t), n) : "NULL");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

/// A package with conf.xml at Layers/conf.xml followed by the given entries.
fs::path make_package(const ScratchDir& dir, std::string_view file, const std::vector<Entry>& entries,
                      const ConfOptions& conf = {}) {
  std::vector<Entry> all{{"Layers/conf.xml", testing::conf_xml(conf), true}};
  all.insert(all.end(), entries.begin(), entries.end());
  const fs::path p = dir / file;
  testing::write_zip(p, all);
  return p;
}

/// Appends a bundle's two entries.
void add_bundle(std::vector<Entry>& entries, std::uint32_t level, std::uint32_t row, std::uint32_t col, Bundle& b) {
  for (auto& e : testing::bundle_entries(level, row, col, b)) entries.push_back(std::move(e));
}

struct Outcome {
  std::expected<std::uint64_t, platform::Failure> result;
  std::vector<std::pair<std::string, double>> reports;
};

Outcome convert(const fs::path& tpk, const fs::path& out, std::function<bool()> cancelled = [] { return false; }) {
  Outcome r;
  r.result = to_mbtiles(
      tpk, out, [&](std::string_view stage, double f) { r.reports.emplace_back(std::string(stage), f); }, cancelled);
  return r;
}

TEST(ToMbtiles, WritesTilesInTmsRowsWithTheSevenMetadataRows) {
  ScratchDir dir;
  std::vector<Entry> entries;
  Bundle z0, z1, z2;
  z0.add(0, 0, testing::png_tile("z0"));
  z1.add(0, 0, testing::png_tile("z1 0/0"));
  z1.add(1, 1, testing::png_tile("z1 1/1"));
  z2.add(1, 0, testing::png_tile("z2 top"));     // level 2, column 1, row 0 (top)
  z2.add(2, 3, testing::png_tile("z2 bottom"));  // level 2, column 2, row 3 (bottom)
  add_bundle(entries, 0, 0, 0, z0);
  add_bundle(entries, 1, 0, 0, z1);
  add_bundle(entries, 2, 0, 0, z2);
  const fs::path tpk = make_package(dir, "roads.tpk", entries);
  const fs::path out = dir / "roads.mbtiles";
  const Outcome r = convert(tpk, out);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(*r.result, 5u);

  const Rows tiles = query(out, "SELECT zoom_level, tile_column, tile_row, substr(tile_data, 9) FROM tiles "
                                "ORDER BY zoom_level, tile_column, tile_row");
  const Rows want_tiles = {{"0", "0", "0", "z0"},     {"1", "0", "1", "z1 0/0"},   {"1", "1", "0", "z1 1/1"},
                           {"2", "1", "3", "z2 top"}, {"2", "2", "0", "z2 bottom"}};
  EXPECT_EQ(tiles, want_tiles);
  // The bytes are stored exactly as they were in the bundle.
  EXPECT_EQ(query(out, "SELECT hex(tile_data) FROM tiles WHERE zoom_level = 0")[0][0], "89504E470D0A1A0A7A30");

  const Rows meta = query(out, "SELECT name, value FROM metadata ORDER BY rowid");
  const Rows want_meta = {{"name", "roads"},   {"format", "png"}, {"type", "overlay"}, {"version", "1.2"},
                          {"minzoom", "0"},    {"maxzoom", "2"},
                          {"bounds", "-90.000000,-85.051129,90.000000,85.051129"}};
  EXPECT_EQ(meta, want_meta);
  EXPECT_EQ(query(out, "SELECT typeof(value) FROM metadata WHERE name = 'minzoom'")[0][0], "text");
  EXPECT_EQ(query(out, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'tile_index'")[0][0], "1");
  EXPECT_EQ(query(out, "PRAGMA page_size")[0][0], "65536");
}

TEST(ToMbtiles, ReportsProgressPerBundleAtItsOwnPosition) {
  ScratchDir dir;
  std::vector<Entry> entries;
  Bundle b[4];
  for (int i = 0; i < 4; ++i) b[i].add(0, static_cast<std::uint32_t>(i), testing::png_tile(std::to_string(i)));
  for (std::uint32_t i = 0; i < 4; ++i) add_bundle(entries, 2, 0, 0, b[i]);
  // Four bundles at distinct names.
  for (std::size_t i = 0; i < entries.size(); ++i)
    entries[i].name.replace(entries[i].name.find("/L02/"), 5, "/L02/x" + std::to_string(i / 2) + "/");
  const Outcome r = convert(make_package(dir, "four.tpk", entries), dir / "four.mbtiles");
  ASSERT_TRUE(r.result) << r.result.error();
  ASSERT_EQ(r.reports.size(), 4u);
  const double want[] = {0.175, 0.35, 0.525, 0.7};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r.reports[i].first, "Reading Esri tiles (.tpk)");
    EXPECT_NEAR(r.reports[i].second, want[i], 1e-12);
  }

  // A second bundle whose name does not parse sends no report; the others keep their positions.
  std::vector<Entry> skip = entries;
  skip[3].name = "Layers/_alllayers/L02/RC.bundle";
  const Outcome s = convert(make_package(dir, "skip.tpk", skip), dir / "skip.mbtiles");
  ASSERT_TRUE(s.result) << s.result.error();
  EXPECT_EQ(*s.result, 3u);
  ASSERT_EQ(s.reports.size(), 3u);
  EXPECT_NEAR(s.reports[0].second, 0.175, 1e-12);
  EXPECT_NEAR(s.reports[1].second, 0.525, 1e-12);
  EXPECT_NEAR(s.reports[2].second, 0.7, 1e-12);
}

TEST(ToMbtiles, FormatComesFromTheFirstTileWritten) {
  ScratchDir dir;
  struct Case {
    std::string first, second;
    const char* format;
  } cases[] = {{testing::jpg_tile("a"), testing::png_tile("b"), "jpg"},
               {testing::png_tile("a"), testing::jpg_tile("b"), "png"},
               {"GIF89a", testing::jpg_tile("b"), "png"},
               {std::string("\x89PNG\r\n\x1a", 7), testing::jpg_tile("b"), "png"},
               {std::string("\xFF\xD8\xFF", 3), testing::png_tile("b"), "jpg"},
               {std::string("\xFF\xD8", 2), testing::png_tile("b"), "png"}};
  for (const auto& c : cases) {
    Bundle b;
    b.add(0, 0, c.first);
    b.add(0, 1, c.second);
    std::vector<Entry> entries;
    add_bundle(entries, 1, 0, 0, b);
    const fs::path out = dir / "f.mbtiles";
    const Outcome r = convert(make_package(dir, "f.tpk", entries), out);
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(query(out, "SELECT value FROM metadata WHERE name = 'format'")[0][0], c.format);
  }
}

TEST(ToMbtiles, BoundsComeFromTheMaximumLevelOnly) {
  ScratchDir dir;
  ConfOptions conf;
  conf.levels = {3, 4, 5, 6, 7};
  Bundle l3;
  l3.add(2, 1, testing::png_tile("a"));
  std::vector<Entry> entries;
  add_bundle(entries, 3, 0, 0, l3);
  const fs::path out = dir / "b.mbtiles";
  const Outcome r = convert(make_package(dir, "b.tpk", entries, conf), out);
  ASSERT_TRUE(r.result) << r.result.error();
  const Rows meta = query(out, "SELECT name, value FROM metadata WHERE name IN ('minzoom', 'maxzoom', 'bounds') ORDER BY rowid");
  const Rows want = {{"minzoom", "3"}, {"maxzoom", "7"}, {"bounds", "-180,-85.05112878,180,85.05112878"}};
  EXPECT_EQ(meta, want);

  // Tiles at the maximum level shape the bounds; a level beyond the range is written but does not.
  ConfOptions three;
  three.levels = {0, 1, 2, 3};
  Bundle top, beyond;
  top.add(2, 1, testing::png_tile("x"));
  top.add(5, 3, testing::png_tile("y"));
  beyond.add(0, 0, testing::png_tile("z"));
  std::vector<Entry> more;
  add_bundle(more, 3, 0, 0, top);
  add_bundle(more, 9, 0, 0, beyond);
  const fs::path out2 = dir / "c.mbtiles";
  const Outcome r2 = convert(make_package(dir, "c.tpk", more, three), out2);
  ASSERT_TRUE(r2.result) << r2.result.error();
  EXPECT_EQ(*r2.result, 3u);
  EXPECT_EQ(query(out2, "SELECT value FROM metadata WHERE name = 'bounds'")[0][0], "-90.000000,0.000000,90.000000,79.171335");
  EXPECT_EQ(query(out2, "SELECT tile_row FROM tiles WHERE zoom_level = 9")[0][0], "511");
}

TEST(ToMbtiles, LaterDuplicatesReplaceEarlierOnesButBothCount) {
  ScratchDir dir;
  Bundle first, second;
  first.add(0, 0, testing::png_tile("first"));
  second.add(0, 0, testing::png_tile("second"));
  std::vector<Entry> entries;
  add_bundle(entries, 1, 0, 0, first);
  auto again = testing::bundle_entries(1, 0, 0, second, "Other");
  entries.insert(entries.end(), again.begin(), again.end());
  const fs::path out = dir / "d.mbtiles";
  const Outcome r = convert(make_package(dir, "d.tpk", entries), out);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(*r.result, 2u);
  const Rows rows = query(out, "SELECT zoom_level, tile_column, tile_row, substr(tile_data, 9) FROM tiles");
  const Rows want = {{"1", "0", "1", "second"}};
  EXPECT_EQ(rows, want);
}

TEST(ToMbtiles, CancellationBeforeTheFirstBundle) {
  ScratchDir dir;
  Bundle b;
  b.add(0, 0, testing::png_tile("a"));
  std::vector<Entry> entries;
  add_bundle(entries, 0, 0, 0, b);
  const fs::path out = dir / "c.mbtiles";
  int asked = 0;
  const Outcome r = convert(make_package(dir, "c.tpk", entries), out, [&] { return ++asked > 0; });
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), ov::platform::Failure::cancellation());
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(r.reports.empty());
  // The file exists with its schema and nothing else.
  ASSERT_TRUE(fs::exists(out));
  EXPECT_EQ(query(out, "SELECT count(*) FROM tiles")[0][0], "0");
  EXPECT_EQ(query(out, "SELECT count(*) FROM metadata")[0][0], "0");

  // Cancelled between bundles: the run stops there.
  Bundle b2;
  b2.add(0, 0, testing::png_tile("b"));
  add_bundle(entries, 1, 0, 0, b2);
  int calls = 0;
  const Outcome later = convert(make_package(dir, "c2.tpk", entries), dir / "c2.mbtiles", [&] { return ++calls == 2; });
  ASSERT_FALSE(later.result);
  EXPECT_EQ(later.result.error(), ov::platform::Failure::cancellation());
  EXPECT_EQ(later.reports.size(), 1u);
}

TEST(ToMbtiles, PackageFailuresAndTheirMessages) {
  ScratchDir dir;
  Bundle good;
  good.add(0, 0, testing::png_tile("a"));
  Bundle broken;  // every index entry points nowhere useful
  broken.set_offset(0, 3);
  broken.set_offset(1, 999999);

  std::vector<Entry> only_data{{"Layers/_alllayers/L00/R0000C0000.bundle", good.data()}};
  std::vector<Entry> broken_entries;
  add_bundle(broken_entries, 0, 0, 0, broken);
  std::vector<Entry> good_entries;
  add_bundle(good_entries, 0, 0, 0, good);
  ConfOptions v2;
  v2.storage_format = "esriMapCacheStorageModeCompactV2";

  struct Case {
    const char* what;
    std::function<fs::path()> make;
    std::string message;
    bool creates_output;
  } cases[] = {
      {"missing index", [&] { return make_package(dir, "p.tpk", only_data); },
       "missing entry in .tpk: Layers/_alllayers/L00/R0000C0000.bundlx", true},
      {"no valid record", [&] { return make_package(dir, "p.tpk", broken_entries); },
       "no tiles could be read from this .tpk (it may be empty or corrupt).", true},
      {"only unparsable names",
       [&] {
         auto e = good_entries;
         e[0].name = "Layers/_alllayers/R0000C0000.bundlx";
         e[1].name = "Layers/_alllayers/R0000C0000.bundle";
         return make_package(dir, "p.tpk", e);
       },
       "no tiles could be read from this .tpk (it may be empty or corrupt).", true},
      {"no bundles", [&] { return make_package(dir, "p.tpk", {{"Layers/conf.cdi", "x"}}); },
       "this .tpk contains no tile bundles.", false},
      {"no conf",
       [&] {
         testing::write_zip(dir / "p.tpk", good_entries);
         return dir / "p.tpk";
       },
       "no conf.xml found inside this .tpk.", false},
      {"bad conf",
       [&] {
         auto e = good_entries;
         e.insert(e.begin(), Entry{"Layers/conf.xml", "<CacheInfo><oops></CacheInfo>"});
         testing::write_zip(dir / "p.tpk", e);
         return dir / "p.tpk";
       },
       "conf.xml parse error: Start-end tags mismatch at offset 19", false},
      {"invalid scheme", [&] { return make_package(dir, "p.tpk", good_entries, v2); },
       "this .tpk uses the \u201cesriMapCacheStorageModeCompactV2\u201d storage format, not the classic Compact (V1) "
       "cache this tool reads. Re-export it as .tpkx from ArcGIS Pro.",
       false},
      {"not a zip",
       [&] {
         ov::testing::write_file(dir / "p.tpk", std::string(100, 'x'));
         return dir / "p.tpk";
       },
       "\u201cp.tpk\u201d isn't a readable .tpk (zip): not a zip archive (no end of central directory)", false},
  };
  for (const auto& c : cases) {
    const fs::path out = dir / "out.mbtiles";
    // A file already at the output path is replaced only once the package has passed its checks.
    ov::testing::write_file(out, "previous");
    const Outcome r = convert(c.make(), out);
    ASSERT_FALSE(r.result) << c.what;
    EXPECT_EQ(r.result.error(), c.message) << c.what;
    if (c.creates_output) {
      EXPECT_NE(ov::testing::read_file(out), "previous") << c.what;
    } else {
      EXPECT_EQ(ov::testing::read_file(out), "previous") << c.what;
    }
  }
}

TEST(ToMbtiles, DatabaseThatCannotBeCreated) {
  ScratchDir dir;
  Bundle b;
  b.add(0, 0, testing::png_tile("a"));
  std::vector<Entry> entries;
  add_bundle(entries, 0, 0, 0, b);
  const Outcome r = convert(make_package(dir, "p.tpk", entries), dir / "no" / "such" / "folder" / "x.mbtiles");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "can't create MBTiles: unable to open database file");
}

TEST(ToMbtiles, OutputNamesAreNeverReadAsUris) {
  ScratchDir dir;
  Bundle b;
  b.add(0, 0, testing::png_tile("a"));
  std::vector<Entry> entries;
  add_bundle(entries, 0, 0, 0, b);
  const fs::path tpk = make_package(dir, "p.tpk", entries);
  // A relative name that looks like a URI asking for an in-memory database stays a file name.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  const Outcome r = convert(tpk, "file:x.mbtiles?mode=memory");
  fs::current_path(cwd);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_TRUE(fs::exists(dir / "file:x.mbtiles?mode=memory"));
}

TEST(ToMbtiles, NameMetadataFollowsTheFileName) {
  ScratchDir dir;
  Bundle b;
  b.add(0, 0, testing::png_tile("a"));
  std::vector<Entry> entries;
  add_bundle(entries, 0, 0, 0, b);
  struct Case {
    std::string file;
    std::string name;
  } cases[] = {{"roads.tpk", "roads"}, {"roads.2024.tpk", "roads.2024"}, {".tpk", ".tpk"}, {"plain", "plain"},
               {"bad\xff.tpk", "tiles"}};
  for (const auto& c : cases) {
    const fs::path out = dir / "n.mbtiles";
    const Outcome r = convert(make_package(dir, c.file, entries), out);
    ASSERT_TRUE(r.result) << c.file << ": " << r.result.error();
    EXPECT_EQ(query(out, "SELECT value FROM metadata WHERE name = 'name'")[0][0], c.name) << c.file;
  }
}

TEST(ToMbtiles, DamagedPackagesNeverCrash) {
  ScratchDir dir;
  std::vector<Entry> entries;
  Bundle b1, b2;
  for (std::uint32_t i = 0; i < 20; ++i) b1.add(i / 4, i % 4, testing::png_tile("t" + std::to_string(i)));
  b2.add(0, 0, testing::jpg_tile("j"));
  add_bundle(entries, 3, 0, 0, b1);
  add_bundle(entries, 0, 0, 0, b2);
  entries[2].deflate = true;
  const fs::path good = make_package(dir, "good.tpk", entries);
  const std::string bytes = ov::testing::read_file(good);
  const fs::path out = dir / "out.mbtiles";

  // Truncated archives are refused at opening.
  for (std::size_t cut = 0; cut < bytes.size(); cut += 1 + bytes.size() / 150) {
    ov::testing::write_file(dir / "cut.tpk", std::string_view(bytes).substr(0, cut));
    const Outcome r = convert(dir / "cut.tpk", out);
    ASSERT_FALSE(r.result) << cut;
    EXPECT_EQ(r.result.error().message().rfind("\u201ccut.tpk\u201d isn't a readable .tpk (zip): ", 0), 0u) << r.result.error();
  }
  // Random damage anywhere: a message or a count of at most the tiles stored, never a crash.
  std::mt19937 rng(77);
  int refused = 0;
  for (int round = 0; round < 150; ++round) {
    std::string damaged = bytes;
    for (int f = 0; f < 1 + static_cast<int>(rng() % 6); ++f) damaged[rng() % damaged.size()] = static_cast<char>(rng());
    ov::testing::write_file(dir / "rnd.tpk", damaged);
    const Outcome r = convert(dir / "rnd.tpk", out);
    if (r.result) {
      EXPECT_LE(*r.result, 21u);
      EXPECT_EQ(query(out, "SELECT count(*) FROM metadata")[0][0], "7");
    } else {
      EXPECT_FALSE(r.result.error().message().empty());
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);

  // Bundles of random bytes (stored intact in the archive) give at most a low count.
  std::vector<Entry> noise{{"Layers/_alllayers/L05/R0000C0000.bundlx", ""}, {"Layers/_alllayers/L05/R0000C0000.bundle", ""}};
  for (int round = 0; round < 20; ++round) {
    noise[0].data.assign(16 + 5 * 16384, '\0');
    noise[1].data.assign(1 + rng() % 20000, '\0');
    for (char& c : noise[0].data) c = static_cast<char>(rng() % 5 == 0 ? rng() % 64 : 0);
    for (char& c : noise[1].data) c = static_cast<char>(rng() % 4 == 0 ? rng() : rng() % 3);
    ConfOptions conf;
    conf.levels = {5};
    const Outcome r = convert(make_package(dir, "noise.tpk", noise, conf), out);
    if (!r.result)
      EXPECT_EQ(r.result.error(), "no tiles could be read from this .tpk (it may be empty or corrupt).");
    else
      EXPECT_EQ(query(out, "SELECT count(*) FROM tiles")[0][0], std::to_string(*r.result));
  }
}

// ---- the sample corpus, read back by programs we did not write ----

TEST(Corpus, RealPackagesConvertAndOutsideReadersAgree) {
  OV_REQUIRE_CORPUS(corpus);
  ScratchDir dir;
  struct Case {
    const char* file;
    const char* maxzoom;
  } cases[] = {{"alt_root_name.tpk", "1"}, {"ecoregions.tpk", "3"}, {"states_filled.tpk", "4"}};
  for (const auto& c : cases) {
    const fs::path out = dir / (std::string(c.file) + ".mbtiles");
    const Outcome r = convert(corpus / "tpk" / c.file, out);
    ASSERT_TRUE(r.result) << c.file << ": " << r.result.error();
    EXPECT_GT(*r.result, 0u);
    ASSERT_FALSE(r.reports.empty());
    EXPECT_NEAR(r.reports.back().second, 0.7, 1e-12);

    // sqlite3's own shell sees the same tiles and the metadata.
    const auto count = run_program("sqlite3", {out.string(), "SELECT count(*) FROM tiles;"});
    ASSERT_EQ(count.status, 0) << c.file;
    EXPECT_EQ(count.out, std::to_string(*r.result) + "\n") << c.file;
    const auto meta = run_program("sqlite3", {out.string(), "SELECT value FROM metadata WHERE name='maxzoom';"});
    ASSERT_EQ(meta.status, 0);
    EXPECT_EQ(meta.out, std::string(c.maxzoom) + "\n") << c.file;
    const auto check = run_program("sqlite3", {out.string(), "PRAGMA integrity_check;"});
    EXPECT_EQ(check.out, "ok\n") << c.file;

    // GDAL's MBTiles driver opens it as a Web Mercator raster.
    const auto gdalinfo = run_program("gdalinfo", {"-json", out.string()});
    ASSERT_EQ(gdalinfo.status, 0) << c.file;
    const std::string& info = gdalinfo.out;
    EXPECT_NE(info.find("\"driverShortName\":\"MBTiles\""), std::string::npos) << c.file;
    EXPECT_NE(info.find("\"ZOOM_LEVEL\":\"" + std::string(c.maxzoom) + "\""), std::string::npos) << c.file;
    EXPECT_NE(info.find("Pseudo-Mercator"), std::string::npos) << c.file;
  }
  // Levels that are not the standard web zoom levels are refused.
  const Outcome refused = convert(corpus / "tpk" / "nonstandard_zoom_levels.tpk", dir / "n.mbtiles");
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error(),
            "this .tpk uses a non-standard tiling scheme (level 0 resolution doesn't match the standard web map scale). "
            "Re-export as .tpkx from ArcGIS Pro.");
  EXPECT_FALSE(fs::exists(dir / "n.mbtiles"));
}

}  // namespace
}  // namespace ov::tpk
