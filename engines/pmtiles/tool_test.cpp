// The command line as the conversion pipeline calls it: `pmtiles convert INPUT OUTPUT`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "support/run_program.h"
#include "support/support.h"
#include "testing/archive_reader.h"
#include "testing/mbtiles_fixture.h"

namespace ov::pmtiles {
namespace {

using ::testing::HasSubstr;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) out.push_back(line);
  return out;
}

TEST(Tool, ConvertsWithProgressOnStandardError) {
  ov::testing::ScratchDir dir;
  testing::write_mbtiles(dir / "in.mbtiles", {{"name", "n"}}, testing::full_pyramid(0, 6, [](int z, int x, int y) {
                           return testing::fake_png(uint64_t(z * 100000 + x * 100 + y));
                         }));
  auto r = ov::testing::run_program(OV_PMTILES_TOOL,
                                    {"convert", (dir / "in.mbtiles").string(), (dir / "out.pmtiles").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard error is progress only: whole numbers from 0 to 100, rising.
  int last = -1;
  for (const auto& l : lines(r.err)) {
    ASSERT_FALSE(l.empty());
    ASSERT_EQ(l.find_first_not_of("0123456789"), std::string::npos) << l;
    int p = std::stoi(l);
    EXPECT_GT(p, last);
    EXPECT_LE(p, 100);
    last = p;
  }
  EXPECT_EQ(last, 100);
  EXPECT_THAT(r.out, HasSubstr("5461 tiles"));
  EXPECT_EQ(testing::read_archive(dir / "out.pmtiles").tiles.size(), 5461u);
}

TEST(Tool, FailsWithOneErrorLineAndNoOutput) {
  ov::testing::ScratchDir dir;
  ov::testing::write_file(dir / "text.mbtiles", "plain text");
  testing::write_mbtiles(dir / "empty.mbtiles", {}, {});
  testing::write_mbtiles(dir / "odd.mbtiles", {{"format", "png"}}, {{0, 0, 0, "????"}});
  std::filesystem::create_directory(dir / "out");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string out = (dir / "out" / "x.pmtiles").string();
  for (const Case& c : std::vector<Case>{
           {{"convert", (dir / "missing.mbtiles").string(), out}, "input not found"},
           {{"convert", (dir / "text.mbtiles").string(), out}, "not an SQLite database"},
           {{"convert", (dir / "empty.mbtiles").string(), out}, "holds no tiles"},
           {{"convert", (dir / "odd.mbtiles").string(), out}, "unknown tile format"},
           {{"convert", (dir / "odd.mbtiles").string()}, "usage"},
           {{"extract", (dir / "odd.mbtiles").string(), out}, "usage"},
       }) {
    auto r = ov::testing::run_program(OV_PMTILES_TOOL, c.args);
    EXPECT_NE(r.status, 0) << c.message;
    auto l = lines(r.err);
    ASSERT_FALSE(l.empty()) << c.message;
    EXPECT_THAT(l.back(), HasSubstr("error")) << c.message;
    EXPECT_THAT(l.back(), HasSubstr(c.message));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "out")) << c.message;
  }
}

}  // namespace
}  // namespace ov::pmtiles
