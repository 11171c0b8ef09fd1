// inspect_path over real inputs: rasters made by GDAL here, tile packages, tilesets and point
// clouds (through a stand-in engine), and every file of the sample corpus.

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>

#include "convert/inspect.h"
#include "convert/log.h"
#include "support/point_cloud_engine.h"
#include "support/run_program.h"
#include "support/support.h"
#include "support/tile_package.h"
#include "support/tpkx_package.h"

namespace ov::convert {
namespace {

namespace fs = std::filesystem;
using ov::testing::run_tool;
using ov::testing::ScratchDir;
using ov::testing::write_file;

class InspectPath : public ::testing::Test {
 protected:
  ScratchDir dir;
  AppHandle app{ov::testing::resource_dir()};

  InspectResult inspect(const fs::path& p) {
    auto r = inspect_path(app, p.string());
    EXPECT_TRUE(r) << p << ": " << (r ? "" : r.error());
    return r.value_or(InspectResult{});
  }
};

TEST_F(InspectPath, TilePackagesMadeHere) {
  namespace t = ov::testing;
  t::Bundle bundle;
  bundle.add(0, 0, t::png_tile("a"));
  t::ConfOptions levels;
  levels.levels = {3, 5, 4};
  t::write_zip(dir / "ok.tpk", [&] {
    std::vector<t::Entry> e{{"v101/Layers/conf.xml", t::conf_xml(levels), true}};
    for (auto& b : t::bundle_entries(3, 0, 0, bundle)) e.push_back(b);
    return e;
  }());
  t::write_zip(dir / "upper.tpk", {{"Layers/conf.xml", t::conf_xml()},
                                   {"Layers/_ALLLAYERS/L00/R0000C0000.BUNDLE", bundle.data()}});
  t::write_zip(dir / "no-conf.tpk", t::bundle_entries(0, 0, 0, bundle));
  t::write_zip(dir / "no-bundles.tpk", {{"Layers/conf.xml", t::conf_xml()}});
  t::ConfOptions geographic;
  geographic.wkid = "4326";
  t::write_zip(dir / "geographic.tpk", [&] {
    std::vector<t::Entry> e{{"Layers/conf.xml", t::conf_xml(geographic)}};
    for (auto& b : t::bundle_entries(0, 0, 0, bundle)) e.push_back(b);
    return e;
  }());
  write_file(dir / "text.tpk", "not a zip");

  const auto ok = inspect(dir / "ok.tpk");
  EXPECT_EQ(ok.kind, "tpk");
  EXPECT_EQ(ok.validation.code, "ok");
  EXPECT_EQ(ok.minZoomFloor, 3u);
  EXPECT_EQ(ok.nativeMaxZoom, 5u);
  EXPECT_EQ(ok.epsg, 3857u);
  EXPECT_EQ(ok.crsName, "Web Mercator");
  EXPECT_EQ(ok.outputs, std::vector<std::string>{"pmtiles"});
  EXPECT_EQ(ok.sizeBytes, fs::file_size(dir / "ok.tpk"));
  const auto upper = inspect(dir / "upper.tpk");
  EXPECT_EQ(upper.validation.code, "ok") << upper.validation.message;

  struct Case {
    std::string file, message;
  };
  const Case refused[] = {
      {"no-conf.tpk", "no conf.xml found inside this .tpk."},
      {"no-bundles.tpk", "this .tpk contains no tile bundles."},
      {"geographic.tpk", "this .tpk isn't in Web Mercator (spatial reference WKID 4326)."},
      {"text.tpk", "\u201ctext.tpk\u201d isn't a readable .tpk (zip): "},
  };
  for (const auto& c : refused) {
    const auto r = inspect(dir / c.file);
    EXPECT_EQ(r.kind, "tpk") << c.file;
    EXPECT_EQ(r.validation.code, "unsupported") << c.file;
    EXPECT_TRUE(r.validation.message.starts_with(c.message)) << c.file << ": " << r.validation.message;
    EXPECT_TRUE(r.outputs.empty()) << c.file;
    EXPECT_EQ(r.epsg, std::nullopt) << c.file;
    EXPECT_EQ(r.crsName, "") << c.file;
    EXPECT_EQ(r.nativeMaxZoom, std::nullopt) << c.file;
    EXPECT_EQ(r.minZoomFloor, 0u) << c.file;
  }
}

TEST_F(InspectPath, TpkxPackagesMadeHere) {
  namespace t = ov::testing;
  t::BundleV2 bundle;
  bundle.add(0, 0, t::jpg_tile("a"));
  const auto package = [&](const std::string& name, const std::string& root) {
    t::write_zip(dir / name, {{"root.json", root}, t::bundle_v2_entry(3, 0, 0, bundle)});
  };
  package("ok.tpkx", t::root_json({.format = "MIXED", .lods = {3, 4, 5}, .min_lod = 3, .max_lod = 4}));
  package("geographic.tpkx", t::root_json({.wkid = "4326", .latest_wkid = "4326"}));
  package("big.tpkx", t::root_json({.rows = "512", .cols = "512"}));
  t::write_zip(dir / "no-root.tpkx", {t::bundle_v2_entry(3, 0, 0, bundle)});
  t::BundleV2 broken;
  broken.put32(0, 2);
  t::write_zip(dir / "broken.tpkx", {{"root.json", t::root_json()}, t::bundle_v2_entry(0, 0, 0, broken)});
  write_file(dir / "text.tpkx", "not a zip");

  const auto ok = inspect(dir / "ok.tpkx");
  EXPECT_EQ(ok.kind, "tpkx");
  EXPECT_EQ(ok.validation.code, "ok") << ok.validation.message;
  EXPECT_EQ(ok.minZoomFloor, 3u);
  EXPECT_EQ(ok.nativeMaxZoom, 4u);
  EXPECT_EQ(ok.epsg, 3857u);
  EXPECT_EQ(ok.crsName, "Web Mercator");
  EXPECT_EQ(ok.detail, "2 levels \u00B7 PNG and JPEG");
  EXPECT_EQ(ok.outputs, std::vector<std::string>{"pmtiles"});

  // Schemes our reader refuses go to GDAL, which cannot open a .tpkx here: the message says
  // what the package uses, never GDAL's line.
  struct Case {
    std::string file, message;
  };
  const Case refused[] = {
      {"geographic.tpkx", "this .tpkx isn't in Web Mercator (spatial reference WKID 4326). Orvane tiles are Web "
                          "Mercator; re-export the package in Web Mercator (WKID 3857) from ArcGIS Pro."},
      {"big.tpkx", "this .tpkx uses 512px tiles; only standard 256px caches are supported."},
      {"no-root.tpkx", "no root.json found inside this .tpkx."},
      {"broken.tpkx", "this .tpkx is damaged: the tile bundle tile/L00/R0000C0000.bundle has a broken tile index "
                      "(unknown bundle version 2)."},
      {"text.tpkx", "\u201ctext.tpkx\u201d isn't a readable .tpkx (zip): "},
  };
  for (const auto& c : refused) {
    const auto r = inspect(dir / c.file);
    EXPECT_EQ(r.kind, "tpkx") << c.file;
    EXPECT_EQ(r.validation.code, "unsupported") << c.file;
    EXPECT_TRUE(r.validation.message.starts_with(c.message)) << c.file << ": " << r.validation.message;
    EXPECT_EQ(r.validation.message.find("gdal"), std::string::npos) << r.validation.message;
    EXPECT_TRUE(r.outputs.empty()) << c.file;
    EXPECT_EQ(r.nativeMaxZoom, std::nullopt) << c.file;
  }

  // A GDAL that can read the package takes over a scheme our reader refuses.
  ScratchDir res;
  write_file(res / "binaries" / "gdal" / "bin" / "gdalinfo",
             "#!/bin/sh\necho '{\"coordinateSystem\":{\"wkt\":\"GEOGCRS[\\\"WGS 84\\\",ID[\\\"EPSG\\\",4326]]\"}}'\n");
  fs::permissions(res / "binaries" / "gdal" / "bin" / "gdalinfo", fs::perms::owner_all);
  auto gdal = inspect_path(AppHandle(res.path()), (dir / "geographic.tpkx").string());
  ASSERT_TRUE(gdal);
  EXPECT_EQ(gdal->validation.code, "ok") << gdal->validation.message;
  EXPECT_EQ(gdal->crsName, "WGS 84");
  EXPECT_EQ(gdal->epsg, 4326u);
  EXPECT_EQ(gdal->outputs, std::vector<std::string>{"pmtiles"});
  // ... but never over a damaged package.
  auto damaged = inspect_path(AppHandle(res.path()), (dir / "broken.tpkx").string());
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->validation.code, "unsupported");
}

TEST_F(InspectPath, TilesetsPlacedOnTheGlobeOrNot) {
  constexpr double rad = 3.14159265358979323846 / 180;
  const std::string placed = fmt::format(
      R"({{"asset":{{"version":"1.0"}},"geometricError":1,"root":{{"geometricError":0,)"
      R"("boundingVolume":{{"region":[{0},{1},{0},{1},0,10]}}}}}})",
      139.774 * rad, -37.17 * rad);
  write_file(dir / "placed" / "tileset.json", placed);
  write_file(dir / "placed" / "a.b3dm", std::string(10, 'x'));
  write_file(dir / "local" / "tileset.json",
             R"({"asset":{"version":"1.1"},"root":{"boundingVolume":{"box":[0,0,0,1,0,0,0,1,0,0,0,1]}}})");
  write_file(dir / "local" / "r.pnts", std::string(10, 'x'));
  const std::string zip_script =
      "import sys,zipfile\n"
      "for out in sys.argv[2:]:\n"
      "  z=zipfile.ZipFile(out,'w',zipfile.ZIP_DEFLATED)\n"
      "  z.writestr('tileset.json',sys.argv[1]); z.writestr('a.b3dm','x'*10); z.close()\n";
  run_tool("/usr/bin/python3",
           {"-c", zip_script, placed, (dir / "placed.zip").string(), (dir / "placed.3tz").string()});

  struct Case {
    fs::path path;
    std::string kind;
    std::uint64_t size;
  };
  const Case globe[] = {{dir / "placed", "tileset", fs::file_size(dir / "placed" / "tileset.json") + 10},
                        {dir / "placed.zip", "tileset-zip", fs::file_size(dir / "placed.zip")},
                        {dir / "placed.3tz", "3tz", fs::file_size(dir / "placed.3tz")}};
  for (const auto& c : globe) {
    const auto r = inspect(c.path);
    EXPECT_EQ(r.kind, c.kind) << c.path;
    EXPECT_EQ(r.validation.code, "ok") << c.path << ": " << r.validation.message;
    EXPECT_EQ(r.crsName, "Earth-centred, near 37.170\u00b0 S, 139.774\u00b0 E") << c.path;
    EXPECT_EQ(r.epsg, 4978u) << c.path;
    EXPECT_EQ(r.note, "") << c.path;
    EXPECT_EQ(r.outputs, std::vector<std::string>{"3tz"}) << c.path;
    EXPECT_EQ(r.sizeBytes, c.size) << c.path;
    ASSERT_TRUE(r.footprint) << c.path;
    EXPECT_TRUE(r.footprint->point);
    EXPECT_NEAR(r.footprint->west, 139.774, 1e-3);
    EXPECT_NEAR(r.footprint->south, -37.170, 1e-3);
  }
  const auto local = inspect(dir / "local");
  EXPECT_EQ(local.footprint, std::nullopt);
  EXPECT_EQ(local.validation.code, "ok");
  EXPECT_EQ(local.crsName, "Local coordinates");
  EXPECT_EQ(local.epsg, std::nullopt);
  EXPECT_TRUE(local.note.starts_with("This tileset isn't placed on the globe")) << local.note;
  EXPECT_EQ(local.outputs, std::vector<std::string>{"3tz"});
}

TEST_F(InspectPath, RastersMadeByGdal) {
  const auto base = [&](const std::string& name, std::vector<std::string> extra, const std::string& bands = "3",
                        const std::string& type = "Byte") {
    std::vector<std::string> args = {"-of", "GTiff", "-outsize", "32", "32", "-bands", bands, "-ot", type};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back((dir / name).string());
    run_tool("gdal_create", args);
    return dir / name;
  };
  const std::vector<std::string> crs = {"-a_srs", "EPSG:26711"};
  const std::vector<std::string> ullr = {"-a_ullr", "440720", "3751320", "441920", "3750120"};
  auto both = crs;
  both.insert(both.end(), ullr.begin(), ullr.end());

  struct Case {
    fs::path path;
    std::string kind, code, bands;
    bool data;
    std::optional<std::uint32_t> epsg;
  };
  const auto georef = base("georef.tif", both);
  run_tool("gdal_translate", {"-q", "-of", "COG", georef.string(), (dir / "layout.TIF").string()});
  const auto plain = base("plain.tif", {}, "1");
  run_tool("gdal_translate", {"-q", "-a_srs", "EPSG:26711", "-gcp", "0", "0", "440720", "3751320", "-gcp", "32", "0",
                              "441920", "3751320", "-gcp", "0", "32", "440720", "3750120", plain.string(),
                              (dir / "gcps.tiff").string()});
  const Case cases[] = {
      {georef, "geotiff", "ok", "3-band Byte", false, 26711},
      {dir / "layout.TIF", "cog", "ok", "3-band Byte", false, 26711},
      {base("nocrs.tif", ullr), "geotiff", "no_crs", "3-band Byte", false, std::nullopt},
      {plain, "geotiff", "no_crs", "1-band Byte", true, std::nullopt},
      {base("crs_only.tif", crs), "geotiff", "not_georeferenced", "3-band Byte", false, 26711},
      {dir / "gcps.tiff", "geotiff", "ok", "1-band Byte", true, 26711},
      {base("float.tif", both, "1", "Float32"), "geotiff", "ok", "1-band Float32", true, 26711},
      {base("rgba.tif", both, "4"), "geotiff", "ok", "4-band Byte", false, 26711},
      {base("u16.tif", both, "3", "UInt16"), "geotiff", "ok", "3-band UInt16", true, 26711},
  };
  for (const auto& c : cases) {
    const auto r = inspect(c.path);
    EXPECT_EQ(r.kind, c.kind) << c.path;
    EXPECT_EQ(r.validation.code, c.code) << c.path << ": " << r.validation.message;
    EXPECT_EQ(r.bandSummary, c.bands) << c.path;
    EXPECT_EQ(r.dataRaster, c.data) << c.path;
    EXPECT_EQ(r.epsg, c.epsg) << c.path;
    EXPECT_EQ(r.sizeBytes, fs::file_size(c.path)) << c.path;
    if (c.epsg) {
      EXPECT_EQ(r.crsName, "NAD27 / UTM zone 11N") << c.path;
    }
    // GDAL gives no longitude/latitude extent of an image placed by control points only.
    const bool by_gcps = c.path.filename() == "gcps.tiff";
    EXPECT_EQ(r.footprint.has_value(), c.code == "ok" && !by_gcps) << c.path;
  }
  // 440720..441920 E, 3750120..3751320 N in UTM 11N lies near 117.64 W, 33.90 N.
  const auto r = inspect(georef);
  ASSERT_TRUE(r.footprint);
  EXPECT_FALSE(r.footprint->point);
  EXPECT_NEAR(r.footprint->west, -117.643, 0.01);
  EXPECT_NEAR(r.footprint->east, -117.630, 0.01);
  EXPECT_NEAR(r.footprint->south, 33.892, 0.01);
  EXPECT_NEAR(r.footprint->north, 33.903, 0.01);
  EXPECT_LT(r.footprint->west, r.footprint->east);
}

TEST_F(InspectPath, MbtilesFootprintFromItsBoundsRow) {
  const auto make = [&](const std::string& name, const char* bounds) {
    std::vector<std::string> args = {(dir / name).string(),
                                     "CREATE TABLE metadata (name text, value text);"
                                     "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, "
                                     "tile_data blob);"
                                     "INSERT INTO tiles VALUES (0, 0, 0, x'89504E470D0A1A0A');"};
    if (bounds) args[1] += fmt::format("INSERT INTO metadata VALUES ('bounds', '{}');", bounds);
    run_tool("sqlite3", args);
    return dir / name;
  };
  struct Case {
    const char* bounds;
    std::optional<Footprint> expected;
  };
  const Case cases[] = {
      {"-12.5,34.6,42.5,71.5", Footprint::bounds(-12.5, 34.6, 42.5, 71.5)},
      {" 0.0, -85.0, 180.00000000000003, 0.0", Footprint::bounds(0, -85, 180, 0)},
      {"-180,-85.0511,180", std::nullopt},
      {"1,2,3,4,5", std::nullopt},
      {"a,b,c,d", std::nullopt},
      {"10,0,5,1", std::nullopt},
      {nullptr, std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    const auto path = make("m" + std::to_string(i++) + ".mbtiles", c.bounds);
    const auto before = ov::testing::read_file(path);
    const auto r = inspect(path);
    EXPECT_EQ(r.validation.code, "ok");
    EXPECT_EQ(r.footprint, c.expected) << (c.bounds ? c.bounds : "no row");
    EXPECT_EQ(ov::testing::read_file(path), before);  // read, never written
  }
  write_file(dir / "junk.mbtiles", "not a database");
  EXPECT_EQ(inspect(dir / "junk.mbtiles").footprint, std::nullopt);
}

TEST_F(InspectPath, MbtilesIsOpenedReadOnlyAndChecked) {
  const std::string schema =
      "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob);";
  const auto make = [&](const std::string& name, const std::string& sql) {
    run_tool("sqlite3", {(dir / name).string(), sql});
    return dir / name;
  };
  make("ok.mbtiles", schema + "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row);"
                     "INSERT INTO tiles VALUES (5, 1, 2, x'89504E470D0A1A0A00');"
                     "INSERT INTO tiles VALUES (7, 1, 2, x'FFD8FF00');"
                     "INSERT INTO tiles VALUES (9, 1, 2, x'89504E470D0A1A0A01');");
  // A write-ahead-log database without a pending log, as many tools leave them.
  make("wal.mbtiles", "PRAGMA journal_mode=WAL;" + schema + "INSERT INTO tiles VALUES (2, 0, 0, x'5249464600000000574542505650');");
  make("no-tiles.mbtiles", "CREATE TABLE metadata (name text, value text);");
  make("empty-tiles.mbtiles", schema);
  make("columns.mbtiles", "CREATE TABLE tiles (z integer, x integer, y integer, tile_data blob); INSERT INTO tiles VALUES (0,0,0,x'00');");
  write_file(dir / "text.mbtiles", "zoom_level,tile_column,tile_row\n0,0,0\n");
  write_file(dir / "empty.mbtiles", "");

  // Every file's bytes and modification time stay as they were, and nothing appears beside them.
  std::map<std::string, std::pair<std::string, fs::file_time_type>> before;
  for (const auto& e : fs::directory_iterator(dir.path()))
    before[e.path().filename().string()] = {ov::testing::read_file(e.path()), fs::last_write_time(e.path())};

  const auto ok = inspect(dir / "ok.mbtiles");
  EXPECT_EQ(ok.validation.code, "ok") << ok.validation.message;
  EXPECT_EQ(ok.minZoomFloor, 5u);
  EXPECT_EQ(ok.nativeMaxZoom, 9u);
  EXPECT_EQ(ok.detail, "3 tiles \u00B7 z5\u20139 \u00B7 PNG");
  EXPECT_EQ(ok.outputs, std::vector<std::string>{"pmtiles"});
  const auto wal = inspect(dir / "wal.mbtiles");
  EXPECT_EQ(wal.validation.code, "ok") << wal.validation.message;
  EXPECT_EQ(wal.detail, "1 tile \u00B7 z2 \u00B7 WebP");

  struct Case {
    std::string file, message;
  };
  const Case refused[] = {
      {"missing.mbtiles", "\u201cmissing.mbtiles\u201d can't be opened: No such file or directory."},
      {"text.mbtiles", "\u201ctext.mbtiles\u201d isn't an MBTiles file: it is not an SQLite database."},
      {"empty.mbtiles", "\u201c" "empty.mbtiles\u201d is empty, not an MBTiles database."},
      {"no-tiles.mbtiles", "\u201cno-tiles.mbtiles\u201d is an SQLite database but not MBTiles: it has no \u201ctiles\u201d table."},
      {"empty-tiles.mbtiles", "\u201c" "empty-tiles.mbtiles\u201d holds no tiles."},
      {"columns.mbtiles", "\u201c" "columns.mbtiles\u201d has a \u201ctiles\u201d table without the MBTiles columns (missing "
                          "zoom_level, tile_column, tile_row)."},
  };
  for (const auto& c : refused) {
    const auto r = inspect(dir / c.file);
    EXPECT_EQ(r.kind, "mbtiles") << c.file;
    EXPECT_EQ(r.validation.code, "unsupported") << c.file;
    EXPECT_EQ(r.validation.message, c.message) << c.file;
    EXPECT_TRUE(r.outputs.empty()) << c.file;
    EXPECT_EQ(r.nativeMaxZoom, std::nullopt) << c.file;
  }
  std::map<std::string, std::pair<std::string, fs::file_time_type>> after;
  for (const auto& e : fs::directory_iterator(dir.path()))
    after[e.path().filename().string()] = {ov::testing::read_file(e.path()), fs::last_write_time(e.path())};
  EXPECT_EQ(after, before);
}

TEST_F(InspectPath, CorpusMbtilesReportTheirZoomRangesAndFormats) {
  OV_REQUIRE_CORPUS(corpus);
  struct Case {
    std::string file;
    std::uint32_t min, max;
    std::string detail;
  };
  const Case cases[] = {
      {"nodembtiles_plain_3.mbtiles", 4, 8, "2,621 tiles \u00B7 z4\u20138 \u00B7 PNG"},
      {"nodembtiles_plain_1.mbtiles", 0, 4, "285 tiles \u00B7 z0\u20134 \u00B7 PNG"},
      {"mbtileserver_geography-class-jpg.mbtiles", 0, 1, "5 tiles \u00B7 z0\u20131 \u00B7 JPEG"},
      {"mbtileserver_geography-class-webp.mbtiles", 0, 1, "5 tiles \u00B7 z0\u20131 \u00B7 WebP"},
      {"mbtileserver_world_cities.mbtiles", 0, 6, "196 tiles \u00B7 z0\u20136 \u00B7 vector tiles"},
      {"gwc_world_lakes.mbtiles", 2, 4, "84 tiles \u00B7 z2\u20134 \u00B7 PNG"},
      {"nodembtiles_some-empty-tiles.mbtiles", 1, 2, "11 tiles \u00B7 z1\u20132 \u00B7 PNG"},
  };
  for (const auto& c : cases) {
    const auto r = inspect(corpus / "mbtiles" / c.file);
    EXPECT_EQ(r.validation.code, "ok") << c.file << ": " << r.validation.message;
    EXPECT_EQ(r.minZoomFloor, c.min) << c.file;
    EXPECT_EQ(r.nativeMaxZoom, c.max) << c.file;
    EXPECT_EQ(r.detail, c.detail) << c.file;
  }
}

TEST_F(InspectPath, RasterFailuresAreOneLineInTheUsersWordsWithTheToolsTextAsDetails) {
  write_file(dir / "junk.tif", "not a tiff");
  {
    // Only the first bytes of a real GeoTIFF: its directory cannot be read.
    run_tool("gdal_create", {"-q", "-of", "GTiff", "-outsize", "100", "100", "-a_srs", "EPSG:4326", "-a_ullr", "0",
                                  "10", "10", "0", (dir / "whole.tif").string()});
    std::string bytes = ov::testing::read_file(dir / "whole.tif");
    write_file(dir / "cut.tif", bytes.substr(0, 200));
  }
  struct Case {
    std::string name, message, details_part;
  };
  const Case cases[] = {
      {"junk.tif", "\u201Cjunk.tif\u201D isn't a TIFF image that can be read; it may be damaged or another kind of file "
                   "named .tif.",
       "not recognized as a supported file format"},
      {"cut.tif", "\u201Ccut.tif\u201D is damaged: part of its TIFF structure can't be read.", "TIFFReadDirectory"},
  };
  for (const auto& c : cases) {
    auto r = inspect_path(app, (dir / c.name).string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->kind, "geotiff");
    EXPECT_EQ(r->validation.code, "unsupported");
    EXPECT_EQ(r->validation.message, c.message);
    EXPECT_TRUE(r->outputs.empty());
    EXPECT_NE(r->details.find(c.details_part), std::string::npos) << r->details;
    EXPECT_EQ(r->details.find("\n\n"), std::string::npos) << r->details;  // no blank line
    EXPECT_TRUE(r->details.starts_with("ERROR ")) << r->details;
  }
  const auto missing_file = raster_failure("gone.tif", "ERROR 4: gone.tif: No such file or directory\n\ngdalinfo failed - unable to open 'gone.tif'.\n", 0);
  EXPECT_EQ(missing_file.validation.message, "\u201Cgone.tif\u201D can't be found; it may have been moved or deleted.");
  EXPECT_EQ(missing_file.details, "ERROR 4: gone.tif: No such file or directory\ngdalinfo failed - unable to open 'gone.tif'.");
  // The tool that cannot start at all is the command's failure.
  AppHandle empty(dir.path());
  auto missing = inspect_path(empty, (dir / "junk.tif").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "gdalinfo failed: engine not found: " + (dir / "binaries/gdal/bin/gdalinfo").string());
}

TEST_F(InspectPath, EnginesThatCannotStartGiveTheSystemsTextWithTheirPathInTheLog) {
  // A bundle whose engines are there but cannot be executed.
  const fs::path bundle = dir / "bundle";
  for (const char* engine : {"binaries/gdal/bin/gdalinfo", "binaries/py3d/bin/python3"}) {
    fs::create_directories((bundle / engine).parent_path());
    write_file(bundle / engine, "not a program");
    fs::permissions(bundle / engine, fs::perms::owner_read | fs::perms::owner_write);
  }
  write_file(dir / "a.tif", "x");
  // A package whose scheme our reader refuses is offered to GDAL.
  namespace t = ov::testing;
  t::BundleV2 b;
  b.add(0, 0, t::png_tile("a"));
  t::write_zip(dir / "a.tpkx", {{"root.json", t::root_json({.wkid = "4326", .latest_wkid = "4326"})},
                                t::bundle_v2_entry(0, 0, 0, b)});
  write_file(dir / "a.laz", "x");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
  convert_log().sinks().push_back(sink);
  AppHandle broken(bundle);
  auto raster = inspect_path(broken, (dir / "a.tif").string());
  auto tpkx = inspect_path(broken, (dir / "a.tpkx").string());
  auto cloud = inspect_path(broken, (dir / "a.laz").string());
  auto& sinks = convert_log().sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());

  ASSERT_FALSE(raster);
  EXPECT_EQ(raster.error(), "gdalinfo failed: Permission denied");
  ASSERT_TRUE(tpkx);
  // What the package uses, not why GDAL could not look at it.
  EXPECT_TRUE(tpkx->validation.message.starts_with("this .tpkx isn't in Web Mercator (spatial reference WKID 4326)."))
      << tpkx->validation.message;
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->validation.message, "Couldn't read this point cloud: Permission denied");
  const auto lines = sink->last_formatted();
  const std::string gdalinfo = fmt::format("failed to start {}: Permission denied", (bundle / "binaries/gdal/bin/gdalinfo").string());
  const std::string python = fmt::format("failed to start {}: Permission denied", (bundle / "binaries/py3d/bin/python3").string());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), gdalinfo), 2) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), python), 1) << ::testing::PrintToString(lines);
}

TEST_F(InspectPath, ARasterWhoseSystemCannotReachWebMercatorIsOfferedOnlyACogInItsOwnSystem) {
  // A system on another celestial body: PROJ has no transformation from it to the Earth's.
  run_tool("gdal_create", {"-q", "-of", "GTiff", "-outsize", "10", "10", "-a_srs",
                           "+proj=longlat +a=3396190 +b=3376200 +no_defs", "-a_ullr", "0", "10", "10", "0",
                           (dir / "mars.tif").string()});
  run_tool("gdal_create", {"-q", "-of", "GTiff", "-outsize", "10", "10", "-a_srs", "EPSG:26711", "-a_ullr", "440720",
                           "3751320", "441920", "3750120", (dir / "earth.tif").string()});
  auto mars = inspect_path(app, (dir / "mars.tif").string());
  ASSERT_TRUE(mars) << mars.error();
  EXPECT_EQ(mars->validation.code, "ok");
  EXPECT_EQ(mars->outputs, std::vector<std::string>{"cog"});
  EXPECT_FALSE(mars->canReproject);
  EXPECT_TRUE(mars->note.starts_with("\u201Cmars.tif\u201D uses a coordinate system")) << mars->note;
  EXPECT_NE(mars->note.find("can't be transformed to Web Mercator, so it can't become PMTiles or be reprojected"),
            std::string::npos)
      << mars->note;
  auto earth = inspect_path(app, (dir / "earth.tif").string());
  ASSERT_TRUE(earth) << earth.error();
  EXPECT_EQ(earth->outputs, (std::vector<std::string>{"cog", "pmtiles"}));
  EXPECT_TRUE(earth->canReproject);
  EXPECT_EQ(earth->note, "");

  // Control points in a local (engineering) system: nowhere on the Earth either, though such a
  // report never has a longitude and latitude extent whose absence would tell.
  run_tool("gdal_create", {"-q", "-of", "GTiff", "-outsize", "10", "10", (dir / "plain.tif").string()});
  run_tool("gdal_translate",
           {"-q", "-a_srs", "LOCAL_CS[\"local\",UNIT[\"metre\",1,AUTHORITY[\"EPSG\",\"9001\"]]]",  //
            "-gcp", "0", "0", "17", "906", "-gcp", "10", "0", "92", "-95", "-gcp", "10", "10", "500", "-90",  //
            "-gcp", "0", "10", "400", "900", (dir / "plain.tif").string(), (dir / "local.tif").string()});
  auto local = inspect_path(app, (dir / "local.tif").string());
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->validation.code, "ok");
  EXPECT_EQ(local->outputs, std::vector<std::string>{"cog"});
  EXPECT_FALSE(local->canReproject);
}

TEST_F(InspectPath, RecognisesByExtensionAndFolderness) {
  const std::string unsupported =
      "Unsupported file type. Expected GeoTIFF/TIFF, COG, MBTiles, an Esri .tpk/.tpkx tile package, a 3D Tiles "
      "tileset (folder, .zip or .3tz), or a LAS/LAZ point cloud.";
  write_file(dir / "notes.txt", "hello");
  write_file(dir / "README", "hello");
  run_tool("sqlite3", {(dir / "map.MBTiles").string(),
                       "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob);"
                       "INSERT INTO tiles VALUES (3, 1, 2, x'FFD8FFE0');"});
  fs::create_directories(dir / "survey.zip");
  write_file(dir / "site" / "tileset.json", R"({"asset":{"version":"1.0"},"root":{}})");
  write_file(dir / "site" / "a.b3dm", std::string(100, 'x'));
  struct Case {
    fs::path path;
    std::string kind, code, message;
  };
  const Case cases[] = {
      {dir / "notes.txt", "unknown", "unsupported", unsupported},
      {dir / "README", "unknown", "unsupported", unsupported},
      {dir / "does-not-exist", "unknown", "unsupported", unsupported},
      {dir / "survey.zip", "tileset-zip", "unsupported",
       "No tileset.json in this folder \u2014 it doesn't look like a 3D Tiles tileset."},
      // A trailing separator, as shell completion adds it, keeps the folder's extension.
      {(dir / "survey.zip").string() + "/", "tileset-zip", "unsupported",
       "No tileset.json in this folder \u2014 it doesn't look like a 3D Tiles tileset."},
      {(dir / "site").string() + "/", "tileset", "ok", ""},
      {dir / "nothing.3tz", "3tz", "unsupported", ""},
      {dir / "map.MBTiles", "mbtiles", "ok", ""},
      {dir / "site", "tileset", "ok", ""},
      {dir / "site" / "tileset.json", "tileset", "ok", ""},
  };
  for (const auto& c : cases) {
    const auto r = inspect(c.path);
    EXPECT_EQ(r.kind, c.kind) << c.path;
    EXPECT_EQ(r.validation.code, c.code) << c.path;
    if (!c.message.empty()) {
      EXPECT_EQ(r.validation.message, c.message) << c.path;
    }
    if (c.code != "ok") {
      EXPECT_TRUE(r.outputs.empty());
      EXPECT_EQ(r.epsg, std::nullopt);
      EXPECT_EQ(r.nativeMaxZoom, std::nullopt);
    }
  }
  const auto mb = inspect(dir / "map.MBTiles");
  EXPECT_EQ(mb.crsName, "Web Mercator");
  EXPECT_EQ(mb.epsg, 3857u);
  EXPECT_EQ(mb.outputs, std::vector<std::string>{"pmtiles"});
  const auto site = inspect(dir / "site");
  EXPECT_EQ(site.detail, "2 files \u00B7 3D Tiles 1.0");
  EXPECT_EQ(site.crsName, "Local coordinates");
  EXPECT_EQ(site.sizeBytes, 100 + fs::file_size(dir / "site" / "tileset.json"));  // the files, not the folder entry
  EXPECT_NE(site.note.find("isn't placed on the globe"), std::string::npos);
}

TEST_F(InspectPath, PointCloudsThroughTheEngine) {
  // A stand-in engine: answers by the input's name, as the real one answers by its content.
  ScratchDir res;
  fs::create_directories(res / "binaries" / "py3d" / "bin");
  fs::create_symlink("/usr/bin/python3", res / "binaries" / "py3d" / "bin" / "python3");
  write_file(res / "py" / "ov_pointcloud.py", R"PY(import json, sys, os
op, path = sys.argv[1], sys.argv[2]
name = os.path.basename(path)
if name == "silent.las": sys.exit(1)
if name == "crash.laz":
    print("Traceback (most recent call last):\n  ...\nOSError: truncated header", file=sys.stderr); sys.exit(1)
answers = {
  "ok.laz": {"points": 1234567, "crsName": "NAD83 / Oregon", "lonlat": [-123.0714, 44.0512], "hasRgb": False,
             "version": "1.4", "epsg": 2992},
  "broken.las": {"error": "not a LAS file (no LASF signature)"},
  "tall.las": {"points": 5, "crsName": "WGS 84", "lonlat": [113.5, 50.5], "hasRgb": True, "version": "1.4",
               "epsg": 4326, "offGlobe": "the points reach beyond where their coordinate system (WGS 84) can be placed"},
}
print(json.dumps(answers.get(name, {})))
)PY");
  AppHandle engine(res.path());
  struct Case {
    std::string name, kind, code, message, detail;
  };
  const Case cases[] = {
      {"ok.laz", "laz", "ok", "", "1,234,567 points \u00B7 LAZ 1.4"},
      {"broken.las", "las", "unsupported", "Couldn't read this point cloud: not a LAS file (no LASF signature)", ""},
      {"tall.las", "las", "unsupported",
       "\u201Ctall.las\u201D can't be placed on the globe: its coordinates run beyond what its coordinate system (WGS "
       "84) allows. Check that the file declares the right coordinate system, or re-export it with its real one.",
       "5 points \u00B7 LAS 1.4 \u00B7 RGB"},
      {"silent.las", "las", "unsupported", "Couldn't read this point cloud: unknown error", ""},
      {"crash.laz", "laz", "unsupported", "Couldn't read this point cloud: OSError: truncated header", ""},
      {"empty.las", "las", "unsupported", "\u201C" "empty.las\u201D has no points.", "0 points \u00B7 LAS "},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, "LASF");
    auto r = inspect_path(engine, (dir / c.name).string());
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->kind, c.kind) << c.name;
    EXPECT_EQ(r->validation.code, c.code) << c.name;
    EXPECT_EQ(r->validation.message, c.message) << c.name;
    EXPECT_EQ(r->detail, c.detail) << c.name;
    EXPECT_EQ(r->sizeBytes, 4u);
  }
  auto ok = inspect_path(engine, (dir / "ok.laz").string());
  EXPECT_EQ(ok->crsName, "NAD83 / Oregon \u00B7 near 44.051\u00B0 N, 123.071\u00B0 W");
  EXPECT_EQ(ok->outputs, std::vector<std::string>{"3tz"});
  EXPECT_EQ(ok->note, "This file has no colour, so the points will draw in a single colour.");
  EXPECT_EQ(ok->epsg, 2992u);
}

TEST_F(InspectPath, EveryCorpusFileGetsAnAnswer) {
  OV_REQUIRE_CORPUS(corpus);
  // What each folder's files must come out as; rasters may fail the command, nothing else may.
  const std::map<std::string, std::set<std::string>> kinds = {
      {"geotiff", {"geotiff", "cog"}}, {"mbtiles", {"mbtiles"}}, {"tpk", {"tpk"}},       {"tpkx", {"tpkx"}},
      {"3tz", {"3tz"}},                {"tileset", {"tileset"}}, {"las", {"las"}},       {"laz", {"laz"}}};
  int seen = 0;
  for (const auto& [folder, allowed] : kinds) {
    for (const auto& e : fs::recursive_directory_iterator(corpus / folder)) {
      const auto rel = fs::relative(e.path(), corpus / folder);
      if (folder == "tileset" && rel.begin()->string() != rel.string()) continue;  // one tileset a folder
      if (folder != "tileset" && (!e.is_regular_file() || rel.begin()->string() == "exploded")) continue;
      if (e.is_regular_file() && e.path().extension() == ".json") continue;  // chained tilesets' parts
      auto r = inspect_path(app, e.path().string());
      ++seen;
      if (folder == "geotiff" && !r) continue;
      ASSERT_TRUE(r) << e.path() << ": " << r.error();
      EXPECT_TRUE(allowed.contains(r->kind)) << e.path() << " -> " << r->kind;
      if (r->validation.code == "ok") {
        EXPECT_FALSE(r->outputs.empty()) << e.path();
        EXPECT_TRUE(r->validation.message.empty()) << e.path();
      } else {
        EXPECT_TRUE(r->outputs.empty()) << e.path();
        EXPECT_FALSE(r->validation.message.empty()) << e.path();
      }
    }
  }
  EXPECT_GT(seen, 100);
  // A few whose answer is known from their provenance.
  EXPECT_EQ(inspect(corpus / "geotiff" / "rasterio_RGB.byte.tif").epsg, 32618u);
  // UTM 18N around 78 W, 24 N (the Bahamas); the vector tiles span the cities they hold.
  const auto rgb = inspect(corpus / "geotiff" / "rasterio_RGB.byte.tif").footprint;
  ASSERT_TRUE(rgb);
  EXPECT_NEAR(rgb->west, -78.96, 0.05);
  EXPECT_NEAR(rgb->north, 25.55, 0.05);
  EXPECT_EQ(inspect(corpus / "mbtiles" / "mbtileserver_world_cities.mbtiles").footprint,
            Footprint::bounds(-123.12359, -37.818085, 174.763027, 59.352706));
  EXPECT_EQ(inspect(corpus / "geotiff" / "rasterio_cogeo.tif").kind, "geotiff");  // no COG layout metadata
  EXPECT_EQ(inspect(corpus / "geotiff" / "pdal_autzen-height.tif").validation.code, "no_crs");
  EXPECT_EQ(inspect(corpus / "geotiff" / "large_image_rgba_geotiff.tiff").validation.code, "ok");  // GCPs + CRS
  EXPECT_EQ(inspect(corpus / "geotiff" / "large_image_rgba_geotiff.tiff").kind, "cog");
  EXPECT_EQ(inspect(corpus / "3tz" / "valid.3tz").validation.message,
            "This zip only has a tileset.json \u2014 no tile content beside it to pack.");
  // A point cloud whose header box cannot lie on the globe is refused before it is converted.
  // In a sanitizer build the engine runs through an interpreter that preloads the runtimes.
  ScratchDir res;
  const AppHandle engine(ov::testing::point_cloud_engine_resources(res));
  auto tall_answer = inspect_path(engine, (corpus / "las" / "laspy_simple1_4.las").string());
  ASSERT_TRUE(tall_answer);
  const InspectResult& tall = *tall_answer;
  EXPECT_EQ(tall.validation.code, "unsupported");
  EXPECT_TRUE(tall.validation.message.starts_with("\u201Claspy_simple1_4.las\u201D can't be placed on the globe: its "
                                                  "coordinates run beyond what its coordinate system (WGS 84) allows."))
      << tall.validation.message;
  // Our own reader opens .tpkx packages (Debian's GDAL cannot): levels from root.json.
  const auto usa = inspect(corpus / "tpkx" / "Usa.tpkx");
  EXPECT_EQ(usa.validation.code, "ok") << usa.validation.message;
  EXPECT_EQ(usa.minZoomFloor, 0u);
  EXPECT_EQ(usa.nativeMaxZoom, 5u);
  EXPECT_EQ(usa.crsName, "Web Mercator");
  EXPECT_EQ(usa.epsg, 3857u);
  EXPECT_EQ(usa.detail, "6 levels \u00B7 PNG");
  // Its full extent, the United States with Alaska and Hawaii (its iteminfo.json gives the same
  // box in degrees, rounded on its own).
  ASSERT_TRUE(usa.footprint);
  EXPECT_NEAR(usa.footprint->west, -178.198, 0.05);
  EXPECT_NEAR(usa.footprint->south, 18.937, 0.05);
  EXPECT_NEAR(usa.footprint->east, -66.973, 0.05);
  EXPECT_NEAR(usa.footprint->north, 71.413, 0.05);
  EXPECT_EQ(usa.outputs, std::vector<std::string>{"pmtiles"});
}

}  // namespace
}  // namespace ov::convert
