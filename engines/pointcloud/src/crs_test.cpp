#include "crs.h"

#include <cmath>

#include <gtest/gtest.h>
#include <proj.h>

#include "support/las_writer.h"

namespace ovpc {
namespace {

namespace testing = ::ov::testing;
using testing::TestLasHeader;

std::optional<Crs> crs_of(const TestLasHeader& s) {
  auto bytes = testing::make_las(s, {{500000, 4000000, 10}});
  MemorySource src(bytes);
  auto h = read_las_header(src);
  EXPECT_TRUE(h) << h.error();
  auto c = Crs::from_header(*h);
  EXPECT_TRUE(c) << c.error();
  return c ? std::move(*c) : std::nullopt;
}

// Reference ECEF of one position through PROJ directly, from an EPSG definition.
std::array<double, 3> proj_ecef(const char* def, double x, double y, double z) {
  PJ_CONTEXT* ctx = proj_context_create();
  PJ* op = proj_create_crs_to_crs(ctx, def, "EPSG:4978", nullptr);
  PJ* norm = proj_normalize_for_visualization(ctx, op);
  PJ_COORD c = proj_trans(norm, PJ_FWD, proj_coord(x, y, z, 0));
  proj_destroy(norm);
  proj_destroy(op);
  proj_context_destroy(ctx);
  return {c.xyz.x, c.xyz.y, c.xyz.z};
}

std::array<double, 3> our_ecef(const Crs& crs, double x, double y, double z) {
  auto t = EcefTransform::create(crs);
  EXPECT_TRUE(t) << t.error();
  t->transform(&x, &y, &z, 1);
  return {x, y, z};
}

double dist(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

TEST(GeoKeys, ShortDoubleAndAsciiValues) {
  testing::Bytes dir, dbl, asc;
  for (std::uint16_t v : {1, 1, 0, 3}) dir.u16(v);
  for (std::uint16_t v : {3072, 0, 1, 26910}) dir.u16(v);
  for (std::uint16_t v : {3081, 34736, 1, 1}) dir.u16(v);
  for (std::uint16_t v : {3073, 34737, 6, 0}) dir.u16(v);
  dbl.f64(1.5);
  dbl.f64(2.5);
  asc.text("UTM10|", 6);
  auto k = parse_geokeys(dir.b, dbl.b, asc.b);
  ASSERT_TRUE(k) << k.error();
  EXPECT_EQ(k->shorts.at(3072), 26910);
  EXPECT_EQ(k->doubles.at(3081), 2.5);
  EXPECT_EQ(k->texts.at(3073), "UTM10");
  EXPECT_FALSE(parse_geokeys(std::vector<std::uint8_t>(6, 0), {}, {}));
  // A directory announcing more keys than it holds is refused, not over-read.
  testing::Bytes cut;
  for (std::uint16_t v : {1, 1, 0, 40, 3072, 0, 1, 26910}) cut.u16(v);
  EXPECT_FALSE(parse_geokeys(cut.b, {}, {}));
}

TEST(Crs, NoRecordsMeansNoSystem) {
  TestLasHeader s;
  EXPECT_FALSE(crs_of(s).has_value());
}

TEST(Crs, ProjectedGeoKeysGiveTheCodedSystem) {
  TestLasHeader s;
  s.vlrs.push_back(testing::geokeys_record({{1024, 1}, {3072, 26910}}));
  auto c = crs_of(s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name(), "NAD83 / UTM zone 10N");
  EXPECT_EQ(c->epsg(), 26910u);
  auto ll = c->lonlat(500000, 4000000, 0);
  ASSERT_TRUE(ll);
  EXPECT_NEAR((*ll)[0], -123.0, 1e-9);
  EXPECT_NEAR((*ll)[1], 36.14, 0.01);
  EXPECT_LT(dist(our_ecef(*c, 500000, 4000000, 10), proj_ecef("EPSG:26910", 500000, 4000000, 10)), 1e-3);
}

TEST(Crs, CompoundGeoKeysWithFeetVerticalUnits) {
  // NAD83(HARN) / Oregon GIC Lambert (ft) + NAVD88 height, heights in feet.
  TestLasHeader s;
  s.vlrs.push_back(testing::geokeys_record({{1024, 1}, {3072, 2994}, {4096, 5703}, {4099, 9002}}));
  auto c = crs_of(s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name(), "NAD83(HARN) / Oregon GIC Lambert (ft) + NAVD88 height");
  EXPECT_EQ(c->epsg(), 2994u);
  // 328.084 ft is 100 m: same place as PROJ's NAVD88 height in metres at 100.
  auto ours = our_ecef(*c, 1300000, 800000, 328.083989501);
  auto ref = proj_ecef("EPSG:2994+5703", 1300000, 800000, 100);
  EXPECT_LT(dist(ours, ref), 0.01);
}

TEST(Crs, HorizontalOnlyHeightsFollowTheVerticalUnitsKey) {
  TestLasHeader s;
  s.vlrs.push_back(testing::geokeys_record({{1024, 1}, {3072, 26910}, {4099, 9002}}));
  auto c = crs_of(s);
  ASSERT_TRUE(c);
  EXPECT_NEAR(c->z_factor(), 0.3048, 1e-12);
  // 100 ft above the ellipsoid is 30.48 m above it.
  EXPECT_LT(dist(our_ecef(*c, 500000, 4000000, 100), proj_ecef("EPSG:26910", 500000, 4000000, 30.48)), 1e-3);
}

TEST(Crs, ProjectedSystemInFeetKeepsHeightsInFeet) {
  TestLasHeader s;
  s.vlrs.push_back(testing::geokeys_record({{1024, 1}, {3072, 2994}}));
  auto c = crs_of(s);
  ASSERT_TRUE(c);
  EXPECT_NEAR(c->z_factor(), 0.3048, 1e-12);
}

TEST(Crs, LinearUnitsKeyOverridesTheCodedUnit) {
  // Coded system in metres, coordinates stored in US survey feet (as some writers do).
  TestLasHeader s;
  s.vlrs.push_back(testing::geokeys_record({{1024, 1}, {3072, 26910}, {3076, 9003}}));
  auto c = crs_of(s);
  ASSERT_TRUE(c);
  const double ftus = 1200.0 / 3937.0;
  EXPECT_LT(dist(our_ecef(*c, 500000 / ftus, 4000000 / ftus, 0), proj_ecef("EPSG:26910", 500000, 4000000, 0)), 1e-3);
}

// GeoTIFF keys of a projection given by its parameters: Lambert conformal conic (2SP) on the
// NAD83(HARN) datum in international feet, as EPSG:2994 defines it.
testing::TestLasHeader user_defined_lcc(bool with_datum) {
  testing::Bytes dir, dbl, asc;
  std::vector<std::array<std::uint16_t, 4>> keys = {
      {1024, 0, 1, 1},      {1026, 34737, 6, 0},  {2048, 0, 1, 32767},  {2054, 0, 1, 9102},
      {2057, 34736, 1, 6},  {2059, 34736, 1, 7},  {3072, 0, 1, 32767},  {3074, 0, 1, 32767},
      {3075, 0, 1, 8},      {3076, 0, 1, 9002},   {3078, 34736, 1, 2},  {3079, 34736, 1, 3},
      {3084, 34736, 1, 1},  {3085, 34736, 1, 0},  {3086, 34736, 1, 4},  {3087, 34736, 1, 5}};
  if (with_datum) keys.push_back({2050, 0, 1, 6152});
  std::sort(keys.begin(), keys.end());
  for (std::uint16_t v : {1, 1, 0, static_cast<int>(keys.size())}) dir.u16(v);
  for (auto& k : keys)
    for (auto v : k) dir.u16(v);
  for (double v : {41.75, -120.5, 43.0, 45.5, 1312335.958005249, 0.0, 6378137.0, 298.257222101}) dbl.f64(v);
  asc.text("OR GIC|", 7);
  testing::TestLasHeader s;
  s.vlrs.push_back({"LASF_Projection", 34735, dir.b});
  s.vlrs.push_back({"LASF_Projection", 34736, dbl.b});
  s.vlrs.push_back({"LASF_Projection", 34737, asc.b});
  return s;
}

TEST(Crs, ProjectionGivenByItsParameters) {
  auto ref = Crs::from_definition("EPSG:2994");
  ASSERT_TRUE(ref);
  auto want = ref->lonlat(1300000, 800000, 0);
  ASSERT_TRUE(want);
  for (bool datum : {false, true}) {
    auto c = crs_of(user_defined_lcc(datum));
    ASSERT_TRUE(c) << datum;
    auto got = c->lonlat(1300000, 800000, 0);
    ASSERT_TRUE(got);
    // Without its datum the ellipsoid alone places it within the datum shift (about a metre).
    double tol = datum ? 1e-9 : 2e-5;
    EXPECT_NEAR((*got)[0], (*want)[0], tol) << datum;
    EXPECT_NEAR((*got)[1], (*want)[1], tol) << datum;
    if (datum) {
      EXPECT_EQ(c->epsg(), 2994u);
      EXPECT_EQ(c->name(), ref->name());
    }
    EXPECT_NEAR(c->z_factor(), 0.3048, 1e-12);
  }
  // An unknown method is not guessed at.
  GeoKeys k;
  k.shorts[3075] = 99;
  k.doubles[2057] = 6378137;
  k.doubles[2059] = 298.257223563;
  EXPECT_FALSE(user_defined_projection(k));
}

TEST(Crs, WktRecordWinsWhenTheWktBitIsSet) {
  TestLasHeader s;
  s.minor = 4;
  s.format = 6;
  s.global_encoding = 0x10;
  PJ_CONTEXT* ctx = proj_context_create();
  PJ* utm = proj_create(ctx, "EPSG:32633");
  std::string wkt = proj_as_wkt(ctx, utm, PJ_WKT1_GDAL, nullptr);
  proj_destroy(utm);
  proj_context_destroy(ctx);
  s.vlrs.push_back(testing::wkt_record(wkt));
  s.vlrs.push_back(testing::geokeys_record({{1024, 1}, {3072, 26910}}));
  auto c = crs_of(s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name(), "WGS 84 / UTM zone 33N");
  EXPECT_EQ(c->epsg(), 32633u);
  // Without the bit (LAS 1.0-1.3 rule) the GeoTIFF keys rule.
  s.global_encoding = 0;
  auto k = crs_of(s);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->epsg(), 26910u);
}

TEST(Crs, DamagedCompoundWktFallsBackToItsHorizontalPart) {
  TestLasHeader s;
  s.global_encoding = 0x10;
  s.vlrs.push_back(testing::wkt_record(
      "COMPD_CS[\"x\",PROJCS[\"WGS 84 / UTM zone 33N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,"
      "298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],"
      "PARAMETER[\"latitude_of_origin\",0],PARAMETER[\"central_meridian\",15],PARAMETER[\"scale_factor\",0.9996],"
      "PARAMETER[\"false_easting\",500000],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1]]],VERT_CS[\"v\"]]"));
  auto c = crs_of(s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name(), "WGS 84 / UTM zone 33N");
  auto ll = c->lonlat(500000, 0, 0);
  ASSERT_TRUE(ll);
  EXPECT_NEAR((*ll)[0], 15.0, 1e-9);
}

TEST(Crs, UnreadableWktIsAnError) {
  TestLasHeader s;
  s.global_encoding = 0x10;
  s.vlrs.push_back(testing::wkt_record("this is not a coordinate system"));
  auto bytes = testing::make_las(s, {{1, 2, 3}});
  MemorySource src(bytes);
  auto h = read_las_header(src);
  ASSERT_TRUE(h);
  auto c = Crs::from_header(*h);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().find("coordinate system"), std::string::npos);
}

TEST(Crs, EarthCentredPositionsFarFromTheSurfaceHaveNoLonLat) {
  auto c = Crs::from_definition("EPSG:4978");
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->lonlat(515384, 4918360, 2330));
  auto ll = c->lonlat(-2700000, -4300000, 3850000);
  ASSERT_TRUE(ll);
  EXPECT_NEAR((*ll)[0], -122.12, 0.01);
}

}  // namespace
}  // namespace ovpc
