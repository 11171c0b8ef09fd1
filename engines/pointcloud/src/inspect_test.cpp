#include "inspect.h"

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/las_writer.h"
#include "point_source.h"
#include "support/point_cloud_engine.h"

namespace ovpc {
namespace {

namespace testing = ::ov::testing;
namespace fs = std::filesystem;

/// What the corpus's own catalogue (written from the bytes by a separate header parser) says.
struct Catalogued {
  std::string version;
  int format = 0;
  std::uint64_t points = 0;
  bool rgb = false;
  std::string crs;  // "none", "WKT", "GeoTIFF", "WKT+GeoTIFF"
};

std::map<std::string, Catalogued> catalogue(const fs::path& corpus) {
  std::map<std::string, Catalogued> out;
  std::ifstream in(corpus / "SOURCES.md");
  std::regex row(R"(^\| `((?:las|laz|invalid)?[^`]*\.la[sz])` .*LAS(\d\.\d) PF(\d+) \(rec \d+ B\), n=(\d+) pts, [^,]*, CRS ([A-Za-z+]+), RGB ([yn]))");
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, row)) out[m[1]] = {m[2], std::stoi(m[3]), std::stoull(m[4]), m[6] == "y", m[5]};
  }
  return out;
}

std::string projinfo_name(const std::string& def) {
  auto r = testing::run_program("projinfo", {"-q", "-o", "PROJJSON", def});
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !j.contains("name")) return "";
  return j["name"].get<std::string>();
}

// Files whose coordinate-system records carry no usable description: their keys name no EPSG
// system (user-defined projection parameters, a code put in the wrong key, only a citation).
const std::set<std::string> kUndescribedCrs = {"laspy_simple1_3.las", "rlas_fwf.laz", "py3dtiles_without_rgb.las"};

void check_against_catalogue(const fs::path& dir, const std::map<std::string, Catalogued>& cat) {
  int checked = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    auto it = cat.find(name);
    ASSERT_NE(it, cat.end()) << name << " is not in SOURCES.md";
    const Catalogued& c = it->second;
    auto info = inspect_file(e.path());
    ASSERT_TRUE(info) << name << ": " << info.error();
    EXPECT_EQ(info->version, c.version) << name;
    EXPECT_EQ(info->point_format, c.format) << name;
    EXPECT_EQ(info->points, c.points) << name;
    EXPECT_EQ(info->has_rgb, c.rgb) << name;
    EXPECT_EQ(info->compressed, e.path().extension() == ".laz") << name;
    if (c.crs == "none" || kUndescribedCrs.count(name)) {
      EXPECT_EQ(info->crs_name, "") << name;
    } else {
      EXPECT_NE(info->crs_name, "") << name;
    }
    // Every EPSG code answered names the same system as PROJ's own projinfo.
    if (info->epsg) {
      std::string ref = projinfo_name(fmt::format("EPSG:{}", *info->epsg));
      EXPECT_TRUE(info->crs_name == ref || info->crs_name.rfind(ref + " + ", 0) == 0)
          << name << ": " << info->crs_name << " vs projinfo " << ref;
    }
    ++checked;
  }
  EXPECT_GT(checked, 10);
}

TEST(InspectCorpus, LasFilesMatchTheCatalogueAndProjinfo) {
  OV_REQUIRE_CORPUS(corpus);
  check_against_catalogue(corpus / "las", catalogue(corpus));
}

TEST(InspectCorpus, LazFilesMatchTheCatalogueAndProjinfo) {
  OV_REQUIRE_CORPUS(corpus);
  check_against_catalogue(corpus / "laz", catalogue(corpus));
}

struct Known {
  const char* file;
  const char* crs;  // as projinfo names the given definition
  std::optional<std::uint32_t> epsg;
  double lon, lat;  // centre, degrees
};

TEST(InspectCorpus, KnownSystemsAndPlaces) {
  OV_REQUIRE_CORPUS(corpus);
  const std::vector<Known> known = {
      {"las/lazperf_point10.las", "EPSG:26910", 26910, -123.0687, 44.0563},
      {"las/pdal_autzen-bmx-2010.las", "EPSG:2991+6360", 2991, -123.0656, 44.0545},
      {"las/pdal_epsg_4326.las", "EPSG:4326", 4326, -94.6720, 31.0420},
      {"las/rlas_example.las", "EPSG:26917", 26917, -83.1322, 47.3656},
      {"laz/lasrs_32-1-472-150-76.laz", "EPSG:5972", 5972, 5.8350, 60.6160},
      {"laz/lazperf_1815.laz", "EPSG:6580+5703", 6580, -94.5832, 31.2816},
      {"laz/laspy_append-bug.laz", "EPSG:2154", 2154, 2.9815, 43.4357},
      // Projection given by its parameters, identified by PROJ as the registered system.
      {"laz/pdal_autzen_trim.laz", "EPSG:2994", 2994, -123.0712, 44.0507},
  };
  for (const auto& k : known) {
    fs::path p = corpus / k.file;
    auto info = inspect_file(p);
    ASSERT_TRUE(info) << k.file << ": " << info.error();
    EXPECT_EQ(info->crs_name, projinfo_name(k.crs)) << k.file;
    EXPECT_EQ(info->epsg, k.epsg) << k.file;
    ASSERT_TRUE(info->lonlat) << k.file;
    EXPECT_NEAR((*info->lonlat)[0], k.lon, 1e-3) << k.file;
    EXPECT_NEAR((*info->lonlat)[1], k.lat, 1e-3) << k.file;
  }
  // Coordinates stored in US feet under a metre-based code are read in feet (Mississippi).
  auto mvk = inspect_file(corpus / "las/pdal_mvk-thin.las");
  ASSERT_TRUE(mvk && mvk->lonlat);
  EXPECT_NEAR((*mvk->lonlat)[0], -91.15, 0.05);
  EXPECT_NEAR((*mvk->lonlat)[1], 32.99, 0.05);
}

TEST(InspectCorpus, BrokenFilesGiveTheErrorMember) {
  OV_REQUIRE_CORPUS(corpus);
  for (const auto& e : fs::directory_iterator(corpus / "laz/invalid")) {
    auto j = nlohmann::json::parse(inspect_json(e.path()));
    ASSERT_TRUE(j.contains("error")) << e.path().filename() << ": " << j.dump();
    EXPECT_TRUE(j["error"].is_string());
    EXPECT_FALSE(j.contains("points"));
  }
}

TEST(Inspect, AnswersWithoutReadingThePoints) {
  // A header announcing 2^33 points of a sparse file: answered from the header alone.
  ::ov::testing::ScratchDir dir;
  testing::TestLasHeader s;
  s.minor = 4;
  s.format = 7;
  s.vlrs.push_back(testing::geokeys_record({{1024, 1}, {3072, 32633}}));
  s.count = 1ull << 33;
  s.min = {400000, 5000000, 0};
  s.max = {600000, 5200000, 100};
  auto head = testing::las_head(s);
  auto path = dir / "huge.las";
  testing::write_bytes(path.string(), head);
  fs::resize_file(path, head.size() + s.count * 36);
  // Every byte read goes through pread: the process's read counter shows what was read.
  const auto bytes_read = [] {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
      if (key == "rchar:") return value;
    return std::uint64_t{0};
  };
  const std::uint64_t before = bytes_read();
  auto info = inspect_file(path);
  const std::uint64_t read = bytes_read() - before;
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->points, 1ull << 33);
  EXPECT_TRUE(info->has_rgb);
  EXPECT_EQ(info->epsg, 32633u);
  ASSERT_TRUE(info->lonlat);
  EXPECT_NEAR((*info->lonlat)[0], 15.0, 1e-6);
  EXPECT_GT(read, 0u);
  EXPECT_LT(read, 1u << 20) << "of a file of " << fs::file_size(path) << " bytes";
}

TEST(Inspect, JsonMembers) {
  ::ov::testing::ScratchDir dir;
  testing::TestLasHeader s;
  s.minor = 3;
  s.format = 2;
  s.vlrs.push_back(testing::geokeys_record({{1024, 1}, {3072, 26910}}));
  auto path = dir / "a.las";
  testing::write_bytes(path.string(), testing::make_las(s, {{500000, 4000000, 5}, {500010, 4000010, 6}}));
  auto j = nlohmann::json::parse(inspect_json(path));
  EXPECT_EQ(j["points"], 2);
  EXPECT_EQ(j["version"], "1.3");
  EXPECT_EQ(j["hasRgb"], true);
  EXPECT_EQ(j["crsName"], "NAD83 / UTM zone 10N");
  EXPECT_EQ(j["epsg"], 26910);
  ASSERT_TRUE(j["lonlat"].is_array());
  EXPECT_NEAR(j["lonlat"][0].get<double>(), -123.0, 1e-3);
  EXPECT_FALSE(j.contains("error"));
  // A file without system: empty name, no code, no place.
  testing::TestLasHeader bare;
  testing::write_bytes((dir / "b.las").string(), testing::make_las(bare, {{1, 2, 3}}));
  auto b = nlohmann::json::parse(inspect_json(dir / "b.las"));
  EXPECT_EQ(b["crsName"], "");
  EXPECT_FALSE(b.contains("epsg"));
  EXPECT_FALSE(b.contains("lonlat"));
  // Missing files and folders are errors of the answer, not crashes.
  EXPECT_TRUE(nlohmann::json::parse(inspect_json(dir / "missing.las")).contains("error"));
  EXPECT_TRUE(nlohmann::json::parse(inspect_json(dir.path())).contains("error"));
}

TEST(InspectScript, PrintsOneJsonObjectAndExitsZero) {
  ::ov::testing::ScratchDir dir;
  testing::TestLasHeader s;
  s.vlrs.push_back(testing::geokeys_record({{1024, 1}, {3072, 26910}}));
  auto path = dir / "naïve é.las";  // non-ASCII names pass through unchanged
  testing::write_bytes(path.string(), testing::make_las(s, {{500000, 4000000, 5}}));
  auto r = testing::run_point_cloud_engine({"inspect", path.string()});
  ASSERT_EQ(r.status, 0) << r.out;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["points"], 1);
  EXPECT_EQ(j["epsg"], 26910);
  // Unreadable input: still status 0, with the error member.
  testing::write_bytes((dir / "bad.las").string(), {'n', 'o', 'p', 'e'});
  auto bad = testing::run_point_cloud_engine({"inspect", (dir / "bad.las").string()});
  ASSERT_EQ(bad.status, 0);
  EXPECT_TRUE(nlohmann::json::parse(bad.out).contains("error"));
  // Text is printed as UTF-8 even where the interpreter was told to use another encoding.
  testing::TestLasHeader named;
  named.minor = 4;
  named.format = 6;
  named.global_encoding = 0x10;
  named.vlrs.push_back(testing::wkt_record(
      "PROJCS[\"Réseau côtier\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
      "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],"
      "PARAMETER[\"latitude_of_origin\",0],PARAMETER[\"central_meridian\",15.25],PARAMETER[\"scale_factor\",0.9996],"
      "PARAMETER[\"false_easting\",500000],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1]]"));
  testing::write_bytes((dir / "named.las").string(), testing::make_las(named, {{500000, 4000000, 5}}));
  auto latin = testing::run_point_cloud_engine({"inspect", (dir / "named.las").string()},
                                               {.env = {{"PYTHONIOENCODING", "latin-1"}}}, {"-u"});
  ASSERT_EQ(latin.status, 0) << latin.out;
  EXPECT_EQ(nlohmann::json::parse(latin.out).at("crsName"), "Réseau côtier") << latin.out;
  // Wrong arguments: non-zero status, one reason line on stderr, nothing on stdout.
  auto usage = testing::run_point_cloud_engine({"inspect"});
  EXPECT_NE(usage.status, 0);
  EXPECT_NE(usage.err.find("usage"), std::string::npos);
  EXPECT_EQ(std::count(usage.err.begin(), usage.err.end(), '\n'), 1);
}

}  // namespace
}  // namespace ovpc
