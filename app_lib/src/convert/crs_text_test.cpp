/*
 * Checks the text helpers against tables and single examples, each pairing an input with the exact
 * result expected. Beside ordinary input they cover empty text, missing quotes, numbers that
 * overflow and different line endings. No engine or file is needed.
 */
#include "convert/crs_text.h"

#include <gtest/gtest.h>

namespace ov::convert {
namespace {

TEST(CrsText, EpsgFromWktTakesTheLastParsableIdentifier) {
  // Five EPSG codes stand in this text, in the order 7030, 6326, 9122, 4326, 3857; the outermost
  // system closes last, so its own code is the last one.
  const std::string wkt1 =
      R"(PROJCS["WGS 84 / Pseudo-Mercator",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563,)"
      R"(AUTHORITY["EPSG","7030"]],AUTHORITY["EPSG","6326"]],UNIT["degree",0.0174532925199433,AUTHORITY["EPSG","9122"]],)"
      R"(AUTHORITY["EPSG","4326"]],PROJECTION["Mercator_1SP"],AUTHORITY["EPSG","3857"]])";
  // Here the codes are unquoted, and the base system's 4269 comes before the 26918 of the whole.
  const std::string wkt2 = R"(PROJCRS["NAD83 / UTM zone 18N",BASEGEOGCRS["NAD83",ID["EPSG",4269]],ID["EPSG",26918]])";
  struct Case {
    std::string wkt;
    std::optional<std::uint32_t> code;
  };
  const Case cases[] = {
      {wkt1, 3857},
      {wkt2, 26918},
      {R"(GEOGCS["x",AUTHORITY["EPSG","12345678901"]])", std::nullopt},  // overflows 32 bits
      {R"(A["EPSG","4326"],B["EPSG","99999999999"])", 4326},             // an overflowing later one keeps the earlier
      {R"(GEOGCS["x"])", std::nullopt},
      {"", std::nullopt},
      {R"(X["EPSG",)", std::nullopt},          // nothing after the comma
      {R"(X["EPSG",  "abc)", std::nullopt},    // no digit before the end
      {R"(X["EPSG","4326"]Y["EPSG",)", 4326},
  };
  for (const auto& c : cases) EXPECT_EQ(epsg_from_wkt(c.wkt), c.code) << c.wkt;
}

TEST(CrsText, NameIsBetweenTheFirstTwoQuotes) {
  EXPECT_EQ(crs_name_from_wkt(R"(PROJCS["WGS 84 / Pseudo-Mercator",GEOGCS["WGS 84"]])"), "WGS 84 / Pseudo-Mercator");
  EXPECT_EQ(crs_name_from_wkt(""), "");
  EXPECT_EQ(crs_name_from_wkt(R"(PROJCS["unterminated)"), "");
  EXPECT_EQ(crs_name_from_wkt(R"(X[""])"), "");
}

TEST(CrsText, GroupThousands) {
  // 100000 has a multiple of three digits and must not begin with a comma; the last row is the
  // largest 64-bit value.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {100000, "100,000"},
      {18446744073709551615ull, "18,446,744,073,709,551,615"}};
  for (auto [n, text] : cases) EXPECT_EQ(group_thousands(n), text);
}

TEST(CrsText, HemisphereText) {
  EXPECT_EQ(hemisphere_text(44.0512, -123.0714), "44.051\u00B0 N, 123.071\u00B0 W");
  EXPECT_EQ(hemisphere_text(-37.1704, 139.7741), "37.170\u00B0 S, 139.774\u00B0 E");
  // Negative zero is not below zero, so it takes N.
  EXPECT_EQ(hemisphere_text(-0.0, 0.0), "0.000\u00B0 N, 0.000\u00B0 E");
}

TEST(CrsText, LastLineCondensing) {
  // Only an empty input gives the fixed text. A lone line feed gives an empty line, since just one
  // final line feed is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"", "unknown error"},
      {"one", "one"},
      {"first\nERROR 4: x.las: No such file\n", "ERROR 4: x.las: No such file"},
      {"first\r\n  last  \r\n", "last"},
      {"a\nb", "b"},
      {"a\n\n", ""},
      {"\n", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(last_line(in), out) << in;
}

}  // namespace
}  // namespace ov::convert
