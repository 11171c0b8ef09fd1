// Assigned coordinate systems: reading them, searching PROJ's database, and whole jobs that
// inspect and convert corpus point clouds and a GeoTIFF without a system, checked against
// PROJ's own transforms.

#include "convert/crs_assign.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <proj.h>

#include "convert/convert_file.h"
#include "convert/crs_text.h"
#include "convert/dispatcher.h"
#include "convert/inspect.h"
#include "support/point_cloud_engine.h"
#include "support/run_program.h"
#include "support/support.h"

namespace ov::convert {
namespace {

namespace fs = std::filesystem;
using ov::testing::run_tool;
using ov::testing::ScratchDir;

TEST(ReadAssignedCrs, CodesWktAndProjjsonAreReadAndEverythingElseRefused) {
  struct Case {
    std::string text;
    std::string definition;  // empty: refused
    std::string name;
  };
  PJ_CONTEXT* ctx = proj_context_create();
  PJ* utm = proj_create(ctx, "EPSG:32633");
  const std::string wkt = proj_as_wkt(ctx, utm, PJ_WKT1_GDAL, nullptr);
  const std::string projjson = proj_as_projjson(ctx, utm, nullptr);
  proj_destroy(utm);
  proj_context_destroy(ctx);
  const Case cases[] = {
      {"32633", "EPSG:32633", "WGS 84 / UTM zone 33N"},
      {" EPSG:2056 ", "EPSG:2056", "CH1903+ / LV95"},
      {"epsg: 4326", "EPSG:4326", "WGS 84"},
      {"\n" + wkt + "\n", "WKT", "WGS 84 / UTM zone 33N"},
      {projjson, "WKT", "WGS 84 / UTM zone 33N"},
      {"", "", ""},
      {"EPSG:", "", ""},
      {"EPSG:99999999", "", ""},
      {"5703", "", ""},  // a vertical system places nothing on the globe
      {"PROJCS[broken", "", ""},
      {"-a_srs", "", ""},
  };
  for (const auto& c : cases) {
    auto r = read_assigned_crs(c.text);
    if (c.definition.empty()) {
      EXPECT_FALSE(r) << c.text;
      if (!r) {
        EXPECT_TRUE(r.error().ends_with(".")) << r.error();
      }
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->name, c.name);
    if (c.definition == "WKT") EXPECT_TRUE(r->definition.starts_with("PROJCRS[")) << r->definition;
    else EXPECT_EQ(r->definition, c.definition);
    EXPECT_TRUE(r->wkt.find("\"EPSG\"") != std::string::npos || c.definition == "WKT") << r->wkt;
  }
}

TEST(CrsCatalog, RightCodesFirstWithNameAndArea) {
  CrsCatalog catalog;
  struct Case {
    std::string query;
    std::uint32_t first;
  };
  const Case cases[] = {{"utm 33n", 32633}, {"UTM zone 33N", 32633}, {"2056", 2056}, {"EPSG:2056", 2056},
                        {"lv95", 2056},     {"wgs 84", 4326},        {"lambert-93", 2154}};
  for (const auto& c : cases) {
    auto found = catalog.search(c.query);
    ASSERT_FALSE(found.empty()) << c.query;
    EXPECT_EQ(found.front().epsg, c.first) << c.query << ": " << found.front().name;
    EXPECT_FALSE(found.front().area.empty()) << c.query;
  }
  const auto utm = catalog.search("utm 33n", 10);
  EXPECT_EQ(utm.size(), 10u);
  for (const auto& m : utm) EXPECT_NE(m.name.find("33N"), std::string::npos) << m.name;
  EXPECT_EQ(catalog.search("2056").front().name, "CH1903+ / LV95");
  EXPECT_TRUE(catalog.search("no such system anywhere").empty());
  EXPECT_TRUE(catalog.search("   ").empty());
}

TEST(CrsCommands, SearchAndInspectTakeTheirArguments) {
  Dispatcher d = make_dispatcher();
  AppHandle app(ov::testing::resource_dir());
  struct NullWindow : Window {
    void send_event(std::string_view, const Json&) override {}
  } w;
  ConvertState s;
  CallContext ctx{app, w, s};
  auto found = d.call(ctx, "search_crs", R"({"query":"utm 33n"})");
  ASSERT_TRUE(found && *found) << (found && !*found ? found->error() : "");
  const Json& first = (**found)[0];
  EXPECT_EQ(first["code"], "EPSG:32633");
  EXPECT_EQ(first["epsg"], 32633);
  EXPECT_EQ(first["name"], "WGS 84 / UTM zone 33N");
  EXPECT_NE(first["area"].get<std::string>().find("12\u00B0E"), std::string::npos) << first["area"];
  auto bad = d.call(ctx, "search_crs", R"({"query":5})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
  ScratchDir dir;
  auto wrong = d.call(ctx, "inspect_path", fmt::format(R"({{"path":"{}","assignCrs":7}})", (dir / "x.tif").string()));
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(*wrong);
  auto unknown = d.call(ctx, "inspect_path", fmt::format(R"({{"path":"{}","assignCrs":"EPSG:1"}})", (dir / "x.tif").string()));
  ASSERT_TRUE(unknown);
  ASSERT_FALSE(*unknown);
  EXPECT_EQ(unknown->error(), "PROJ doesn't know the coordinate system \u201CEPSG:1\u201D.");
}

using Vec3 = std::array<double, 3>;

/// PROJ's own transform between two systems, in GIS axis order.
Vec3 proj_to(const std::string& from, const std::string& to, Vec3 p) {
  PJ_CONTEXT* ctx = proj_context_create();
  PJ* op = proj_create_crs_to_crs(ctx, from.c_str(), to.c_str(), nullptr);
  PJ* norm = proj_normalize_for_visualization(ctx, op);
  PJ_COORD c = proj_trans(norm, PJ_FWD, proj_coord(p[0], p[1], p[2], 0));
  proj_destroy(norm);
  proj_destroy(op);
  proj_context_destroy(ctx);
  return {c.xyz.x, c.xyz.y, c.xyz.z};
}

/// The box of a LAS file's points, read from its records (not its header).
std::pair<Vec3, Vec3> las_box(const fs::path& p) {
  const std::string d = ov::testing::read_file(p);
  auto u32 = [&](std::size_t at) { std::uint32_t v; std::memcpy(&v, d.data() + at, 4); return v; };
  auto f64 = [&](std::size_t at) { double v; std::memcpy(&v, d.data() + at, 8); return v; };
  const std::uint32_t offset = u32(96), count = u32(107);
  std::uint16_t len;
  std::memcpy(&len, d.data() + 105, 2);
  Vec3 lo{HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  for (std::uint32_t i = 0; i < count; ++i)
    for (int k = 0; k < 3; ++k) {
      std::int32_t raw;
      std::memcpy(&raw, d.data() + offset + std::size_t(i) * len + 4 * k, 4);
      const double v = raw * f64(131 + 8 * k) + f64(155 + 8 * k);
      lo[k] = std::min(lo[k], v);
      hi[k] = std::max(hi[k], v);
    }
  return {lo, hi};
}

struct CollectingWindow : Window {
  void send_event(std::string_view, const Json&) override {}
};

class AssignedJobs : public ::testing::Test {
 protected:
  ScratchDir work;
  ConvertState state;
  CollectingWindow window;
  AppHandle app{ov::testing::resource_dir()};
};

TEST_F(AssignedJobs, CorpusPointCloudsWithoutSystemLandWherePROJPutsThem) {
  OV_REQUIRE_CORPUS(corpus);
  // In a sanitizer build the engine runs through an interpreter that preloads the runtimes.
  ScratchDir res;
  app = AppHandle(ov::testing::point_cloud_engine_resources(res));
  struct Case {
    std::string file;
    std::string crs;
  };
  const Case cases[] = {{"las/py3dtiles_without_rgb.las", "EPSG:3857"}, {"las/laspy_simple1_3.las", "EPSG:32633"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path input = corpus / c.file;
    const std::string before = ov::testing::read_file(input);
    auto plain = inspect_path(app, input.string());
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->validation.code, "no_crs");

    auto r = inspect_path(app, input.string(), c.crs);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->validation.code, "ok") << r->validation.message;
    EXPECT_EQ(r->outputs, std::vector<std::string>{"3tz"});
    EXPECT_EQ(r->epsg, std::stoul(c.crs.substr(5)));
    const auto [lo, hi] = las_box(input);
    const Vec3 centre{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
    const Vec3 ll = proj_to(c.crs, "EPSG:4326", centre);
    EXPECT_NE(r->crsName.find(hemisphere_text(ll[1], ll[0])), std::string::npos) << r->crsName;

    // A system in degrees cannot hold these coordinates.
    auto refused = inspect_path(app, input.string(), "EPSG:4326");
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->validation.code, "no_crs");
    EXPECT_NE(refused->validation.message.find("can't lie in WGS 84"), std::string::npos) << refused->validation.message;
    EXPECT_TRUE(refused->outputs.empty());

    ConvertRequest req{"job", input.string(), "las", "3tz", work.path().string()};
    req.assignCrs = c.crs;
    auto out = convert_file(app, window, state, req);
    ASSERT_TRUE(out) << out.error();
    const Json tileset = Json::parse(run_tool("unzip", {"-p", out->outputPath, "tileset.json"}));
    const Json& root = tileset["root"];
    std::array<double, 16> m{};
    for (int i = 0; i < 16; ++i) m[i] = root["transform"][i].get<double>();
    const Json& box = root["boundingVolume"]["box"];
    const Vec3 b{box[0].get<double>(), box[1].get<double>(), box[2].get<double>()};
    const Vec3 ecef{m[0] * b[0] + m[4] * b[1] + m[8] * b[2] + m[12], m[1] * b[0] + m[5] * b[1] + m[9] * b[2] + m[13],
                    m[2] * b[0] + m[6] * b[1] + m[10] * b[2] + m[14]};
    const Vec3 want = proj_to(c.crs, "EPSG:4978", centre);
    EXPECT_LT(std::hypot(ecef[0] - want[0], ecef[1] - want[1], ecef[2] - want[2]), 1.0);
    EXPECT_EQ(ov::testing::read_file(input), before);
    fs::remove(out->outputPath);
  }
}

TEST_F(AssignedJobs, GeoTiffWithoutSystemGetsItOnEveryFirstStep) {
  // A raster with a geotransform in UTM 33N metres but no system.
  const fs::path input = work / "plain.tif";
  run_tool("gdal_create", {"-of", "GTiff", "-outsize", "40", "40", "-bands", "3", "-ot", "Byte", "-burn", "90",
                                "-a_ullr", "500000", "5100040", "500040", "5100000", input.string()});
  const std::string before = ov::testing::read_file(input);
  auto plain = inspect_path(app, input.string());
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_EQ(plain->validation.code, "no_crs");

  auto r = inspect_path(app, input.string(), "32633");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->validation.code, "ok") << r->validation.message;
  EXPECT_EQ(r->epsg, 32633u);
  const Vec3 ll = proj_to("EPSG:32633", "EPSG:4326", {500020, 5100020, 0});
  EXPECT_EQ(r->crsName, "WGS 84 / UTM zone 33N \u00B7 near " + hemisphere_text(ll[1], ll[0]));
  auto refused = inspect_path(app, input.string(), "EPSG:4326");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->validation.code, "no_crs");
  EXPECT_TRUE(refused->outputs.empty());

  // In its own system (gdal_translate -a_srs) and reprojected (gdalwarp -s_srs).
  ConvertRequest cog{"cog", input.string(), "geotiff", "cog", work.path().string()};
  cog.assignCrs = "32633";
  auto a = convert_file(app, window, state, cog);
  ASSERT_TRUE(a) << a.error();
  const Json info = Json::parse(run_tool("gdalinfo", {"-json", a->outputPath}));
  EXPECT_NE(info["coordinateSystem"]["wkt"].get<std::string>().find("ID[\"EPSG\",32633]"), std::string::npos);
  EXPECT_EQ(info["geoTransform"], Json::parse("[500000.0,1.0,0.0,5100040.0,0.0,-1.0]"));
  fs::remove(a->outputPath);

  ConvertRequest warp = cog;
  warp.reproject = true;
  auto b = convert_file(app, window, state, warp);
  ASSERT_TRUE(b) << b.error();
  const Json merc = Json::parse(run_tool("gdalinfo", {"-json", b->outputPath}));
  EXPECT_NE(merc["coordinateSystem"]["wkt"].get<std::string>().find("ID[\"EPSG\",3857]"), std::string::npos);
  const Vec3 want = proj_to("EPSG:32633", "EPSG:3857", {500020, 5100020, 0});
  const auto& centre = merc["cornerCoordinates"]["center"];
  EXPECT_LT(std::hypot(centre[0].get<double>() - want[0], centre[1].get<double>() - want[1]), 1.0)
      << centre << " vs " << want[0] << ", " << want[1];
  EXPECT_EQ(ov::testing::read_file(input), before);
}

}  // namespace
}  // namespace ov::convert
