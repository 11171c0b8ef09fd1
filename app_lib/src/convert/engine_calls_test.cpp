/*
 * Pins the exact argument lists built for the engines, then hands a set of them to the real
 * bundled tools to see that they are accepted. The list checks compare whole vectors, so order
 * matters as much as content. The tool run makes a small raster and passes it through the calls,
 * where some steps read files written by earlier ones. The last test checks the stage and fraction
 * read from sample progress lines.
 */
#include "convert/engine_calls.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "convert/engines.h"
#include "convert/pipeline.h"
#include "convert/records.h"
#include "convert/run_capture.h"
#include "support/support.h"

namespace ov::convert {
namespace {

namespace fs = std::filesystem;

TEST(EngineCalls, FixedArgumentLists) {
  const fs::path in = "/d/in put.tif", out = "/d/out.tif";
  EXPECT_EQ(gdalinfo_args(in), (Args{"-json", "/d/in put.tif"}));
  const Args jpeg{"-co", "COMPRESS=JPEG", "-co", "QUALITY=90"};
  // The compression options go between the output format and the common creation options; the warp
  // below, which names none, gets the DEFLATE default in that place.
  EXPECT_EQ(translate_cog_args(in, out, jpeg),
            (Args{"-of", "COG", "-co", "COMPRESS=JPEG", "-co", "QUALITY=90", "-co", "OVERVIEW_RESAMPLING=AVERAGE", "-co",
                  "NUM_THREADS=ALL_CPUS", "/d/in put.tif", "/d/out.tif"}));
  EXPECT_EQ(warp_cog_args(in, out),
            (Args{"-t_srs", "EPSG:3857", "-r", "bilinear", "-multi", "-wo", "NUM_THREADS=ALL_CPUS", "-of", "COG", "-co",
                  "COMPRESS=DEFLATE", "-co", "PREDICTOR=2", "-co", "OVERVIEW_RESAMPLING=AVERAGE", "-co",
                  "NUM_THREADS=ALL_CPUS", "-overwrite", "/d/in put.tif", "/d/out.tif"}));
  // Alpha from nodata, and the top level's resolution on its tile grid (zoom 2: 39135.75 m).
  EXPECT_EQ(warp_vrt_args(in, "/d/t.vrt", TileWarp{true, 39135.758482010242}),
            (Args{"-t_srs", "EPSG:3857", "-r", "bilinear", "-of", "VRT", "-dstalpha", "-tr", "39135.758482010242",
                  "39135.758482010242", "-tap", "-overwrite", "/d/in put.tif", "/d/t.vrt"}));
  EXPECT_EQ(pmtiles_tile_args("/d/t.vrt", "/d/o.pmtiles", "a", "b", 3, 9),
            (Args{"tile", "/d/t.vrt", "/d/o.pmtiles", "--name", "a", "--description", "b", "--minzoom", "3", "--maxzoom",
                  "9"}));
  EXPECT_EQ(pmtiles_args("/d/m.mbtiles", "/d/o.pmtiles"), (Args{"convert", "/d/m.mbtiles", "/d/o.pmtiles"}));
  // A minimum zoom of 0 is still passed, since the option depends on a value being present and not
  // on its being nonzero. The relative output gains "./".
  EXPECT_EQ(pmtiles_args("/d/m.mbtiles", "-o.pmtiles", PackOptions{0, 8, "city", "Made from city.tif"}),
            (Args{"convert", "--minzoom", "0", "--maxzoom", "8", "--name", "city", "--description", "Made from city.tif",
                  "/d/m.mbtiles", "./-o.pmtiles"}));
  // The source by an absolute path, whatever folder the warp and the tiler run in.
  EXPECT_EQ(warp_vrt_args("-in.tif", "/d/t.vrt"),
            (Args{"-t_srs", "EPSG:3857", "-r", "bilinear", "-of", "VRT", "-overwrite", (fs::current_path() / "-in.tif").string(),
                  "/d/t.vrt"}));
  // An absolute path starts with a slash, so a dash at the start of its last part needs no prefix.
  EXPECT_EQ(pmtiles_tile_args("/d/t.vrt", "/d/-o.pmtiles", "in put", "in put.tif"),
            (Args{"tile", "/d/t.vrt", "/d/-o.pmtiles", "--name", "in put", "--description", "in put.tif"}));
  EXPECT_EQ(translate_mbtiles_args("/d/t.__tmp.tif", "/d/t.__tmp.mbtiles"),
            (Args{"-of", "MBTiles", "-co", "TILE_FORMAT=WEBP", "/d/t.__tmp.tif", "/d/t.__tmp.mbtiles"}));
  EXPECT_EQ(addo_mbtiles_args("/d/t.__tmp.mbtiles"), (Args{"-oo", "TILE_FORMAT=WEBP", "/d/t.__tmp.mbtiles"}));
}

TEST(EngineCalls, PathsAreTheirBytesAndNeverOptions) {
  // A relative name that starts with "-" is not taken for an option; bytes that are not UTF-8
  // are passed as they are, so that the engine opens the same file.
  EXPECT_EQ(gdalinfo_args("-of"), (Args{"-json", "./-of"}));
  EXPECT_EQ(gdalinfo_args("/d/-x.tif"), (Args{"-json", "/d/-x.tif"}));
  EXPECT_EQ(gdalinfo_args("/d/\xff.tif"), (Args{"-json", "/d/\xff.tif"}));
}

TEST(EngineCalls, PointCloudEngineArguments) {
  // The script is found from the parent of this folder: resources/binaries leads to resources/py.
  const fs::path e = "/opt/app/resources/binaries";
  EXPECT_EQ(pointcloud_args(e, {"x", "y"}), (Args{"-I", "-u", "/opt/app/resources/py/ov_pointcloud.py", "x", "y"}));
  EXPECT_EQ(pointcloud_inspect_args(e, "/d/a.laz"), (Args{"-I", "-u", "/opt/app/resources/py/ov_pointcloud.py", "inspect", "/d/a.laz"}));
  EXPECT_EQ(pointcloud_convert_args(e, "/d/a.laz", "/d/a.3tz.__tmp3dtiles"),
            (Args{"-I", "-u", "/opt/app/resources/py/ov_pointcloud.py", "convert", "/d/a.laz", "/d/a.3tz.__tmp3dtiles"}));
  // The system and the archive follow the two paths, in this order; an empty one is left out
  // together with its option name.
  EXPECT_EQ(pointcloud_convert_args(e, "/d/a.laz", "/s/3dtiles", "EPSG:32633", "/s/-a.3tz"),
            (Args{"-I", "-u", "/opt/app/resources/py/ov_pointcloud.py", "convert", "/d/a.laz", "/s/3dtiles", "--crs",
                  "EPSG:32633", "--archive", "/s/-a.3tz"}));
  EXPECT_EQ(pointcloud_args("/r/\xff/binaries", {})[2], "/r/\xff/py/ov_pointcloud.py");
}

/// The image format of every tile of an MBTiles file: "webp", "png" or "other", with counts.
std::map<std::string, int> tile_formats(const fs::path& mbtiles) {
  std::map<std::string, int> out;
  sqlite3* db = nullptr;
  // A file that cannot be opened gives an empty map, which makes the caller's demand for more than
  // one WebP tile fail.
  if (sqlite3_open_v2(mbtiles.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT tile_data FROM tiles", -1, &st, nullptr);
  // The statement stays null when the query cannot be prepared; the loop is then skipped, and
  // finalizing null does nothing.
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    // SQLite owns these bytes and keeps them only until the next step or the finalize, so they are
    // examined within this pass.
    const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(st, 0));
    const int n = sqlite3_column_bytes(st, 0);
    std::string_view head(reinterpret_cast<const char*>(b), n < 12 ? 0 : 12);
    // A WebP file is a RIFF container: "RIFF", four bytes of size, then "WEBP" at offset 8. A PNG
    // signature has one byte before its letters, hence offset 1.
    if (head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP")
      ++out["webp"];
    else if (head.substr(1, 3) == "PNG")
      ++out["png"];
    else
      ++out["other"];
  }
  // The statement goes first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST(EngineCalls, TheBundledToolsAcceptEveryCall) {
  const AppHandle app(ov::testing::resource_dir());
  ov::testing::ScratchDir dir;
  const auto env = gdal_envs(app);
  // The 4 by 4 cells of 0.05 degrees cover 10 to 10.2 east and 40 to 40.2 north. The grid text
  // names no coordinate system, so the translation below assigns EPSG:4326, and it enlarges the
  // raster to 600 by 600 pixels.
  std::string grid = "ncols 4\nnrows 4\nxllcorner 10\nyllcorner 40\ncellsize 0.05\n";
  for (int r = 0; r < 4; ++r) grid += "10 80 160 240\n";
  ov::testing::write_file(dir / "g.asc", grid);
  const fs::path src = dir / "src.tif";
  auto made = run_capture(gdal_bin(app, "gdal_translate"),
                          {"-q", "-ot", "Byte", "-a_srs", "EPSG:4326", "-outsize", "600", "600", (dir / "g.asc").string(), src.string()},
                          env);
  ASSERT_TRUE(made) << made.error();

  // The order counts: the third call writes c.vrt, the fourth reads it, and the fifth changes the
  // fourth's MBTiles file in place.
  const struct {
    const char* tool;
    Args args;
    fs::path output;
  } calls[] = {
      {"gdal_translate", translate_cog_args(src, dir / "a_cog.tif"), dir / "a_cog.tif"},
      {"gdalwarp", warp_cog_args(src, dir / "b_cog.tif"), dir / "b_cog.tif"},
      {"gdalwarp", warp_vrt_args(src, dir / "c.vrt"), dir / "c.vrt"},
      {"gdal_translate", translate_mbtiles_args(dir / "c.vrt", dir / "c.__tmp.mbtiles"), dir / "c.__tmp.mbtiles"},
      {"gdaladdo", addo_mbtiles_args(dir / "c.__tmp.mbtiles"), dir / "c.__tmp.mbtiles"},
  };
  for (const auto& c : calls) {
    auto r = run_capture(gdal_bin(app, c.tool), c.args, env);
    // Stops at the first failure, since a following call may need this output.
    ASSERT_TRUE(r) << c.tool << ": " << r.error();
    EXPECT_TRUE(fs::exists(c.output)) << c.output;
  }
  // Our tiler takes the warped VRT as it is.
  auto tiled = run_capture(pmtiles_bin(app), pmtiles_tile_args(dir / "c.vrt", dir / "c.pmtiles", "c", "c.tif"), env);
  ASSERT_TRUE(tiled) << tiled.error();
  EXPECT_EQ(ov::testing::read_file(dir / "c.pmtiles").substr(0, 7), "PMTiles");
  for (const char* cog : {"a_cog.tif", "b_cog.tif"}) {
    auto info = run_capture(gdal_bin(app, "gdalinfo"), gdalinfo_args(dir / cog), env);
    ASSERT_TRUE(info) << info.error();
    const auto report = Json::parse(*info);
    // A plain GeoTIFF does not report this layout, so the check tells a COG from any other TIFF.
    EXPECT_EQ(report.at("metadata").at("IMAGE_STRUCTURE").at("LAYOUT"), "COG") << cog;
  }
  auto warped = run_capture(gdal_bin(app, "gdalinfo"), gdalinfo_args(dir / "b_cog.tif"), env);
  ASSERT_TRUE(warped);
  // This is part of the name of EPSG:3857, so finding it shows that the warp left the source's
  // EPSG:4326.
  EXPECT_NE(warped->find("Pseudo-Mercator"), std::string::npos);
  // Every level of the pyramid, overviews included, is WebP.
  const auto formats = tile_formats(dir / "c.__tmp.mbtiles");
  // Counting first keeps at() from throwing when no tile is WebP.
  EXPECT_GT(formats.count("webp") ? formats.at("webp") : 0, 1);
  EXPECT_EQ(formats.count("png"), 0u);
  EXPECT_EQ(formats.count("other"), 0u);
}

TEST(EngineCalls, TilerProgressLinesBecomeTheThreeStages) {
  // The tiler's step spans 0.55 of the job from 0.45: rendering to 0.7, overviews to 0.8.
  const struct {
    const char* line;
    // The fraction is of the tiler's own step: halfway through the overviews is 0.75 of the job,
    // and (0.75 - 0.45) / 0.55 = 0.30 / 0.55. An unknown stage, a missing number, trailing
    // characters or a value above 1 give nothing.
    std::optional<std::pair<std::string, double>> want;
  } cases[] = {
      {"progress render 0", std::pair{std::string("Rendering tile pyramid"), 0.0}},
      {"progress render 1.0000", std::pair{std::string("Rendering tile pyramid"), 0.25 / 0.55}},
      {"progress overviews 0.5", std::pair{std::string("Building overviews"), 0.30 / 0.55}},
      {"progress pack 1", std::pair{std::string("Packing PMTiles"), 1.0}},
      {"progress pack 1.5", std::nullopt},
      {"progress pack", std::nullopt},
      {"progress other 0.5", std::nullopt},
      {"progress render 0.5x", std::nullopt},
      {"wrote out.pmtiles: 20 tiles", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = tiler_progress(c.line);
    // Must hold before the value is read: past this point an empty result means that none was
    // expected.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first, c.want->first);
    EXPECT_NEAR(got->second, c.want->second, 1e-12);
  }
}

}  // namespace
}  // namespace ov::convert
