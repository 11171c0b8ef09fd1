#include "convert/engine_versions.h"

#include <gtest/gtest.h>

#include <string>

#include "support/run_program.h"
#include "support/support.h"

namespace ov::convert {
namespace {

TEST(EngineVersions, VersionIsTheFirstWordThatStartsWithADigit) {
  const struct {
    const char* output;
    std::optional<std::string> version;
  } cases[] = {
      {"GDAL 3.6.2, released 2023/01/02\n", "3.6.2"},
      {"Python 3.11.2\n", "3.11.2"},
      {"pmtiles 0.4.0\n", "0.4.0"},
      {"  pmtiles   1.0\nsecond line 9.9\n", "1.0"},
      {"no number here\n9.9 on the next line\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(version_in(c.output), c.version) << c.output;
}

/// What a program prints as its version, asked by hand.
std::string version_line_of(const std::string& program) {
  const std::string out = ov::testing::run_program(program, {"--version"}).out;
  const auto end = out.find('\n');
  return end == std::string::npos ? out : out.substr(0, end + 1);
}

TEST(EngineVersions, TheBundledEnginesSayTheirVersions) {
  const auto v = engine_versions(AppHandle(ov::testing::resource_dir()));
  ASSERT_TRUE(v.gdal && v.pmtiles && v.python);
  // The same numbers the system's own tools give.
  EXPECT_EQ(version_in(version_line_of("gdalinfo")), v.gdal);
  EXPECT_EQ(version_in(version_line_of("/usr/bin/python3")), v.python);
  EXPECT_NE(v.pmtiles->find('.'), std::string::npos);
}

TEST(EngineVersions, AMissingEngineHasNoVersion) {
  ov::testing::ScratchDir empty;
  const auto v = engine_versions(AppHandle(empty.path()));
  EXPECT_FALSE(v.gdal);
  EXPECT_FALSE(v.pmtiles);
  EXPECT_FALSE(v.python);
}

}  // namespace
}  // namespace ov::convert
