#include "las_header.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/las_writer.h"
#include "point_source.h"
#include "support/support.h"

namespace ovpc {
namespace {

namespace testing = ::ov::testing;
using testing::LasPoint;
using testing::TestLasHeader;
using testing::make_las;

std::vector<LasPoint> some_points(int n) {
  std::vector<LasPoint> pts;
  for (int i = 0; i < n; ++i)
    pts.push_back({500000.0 + i, 4000000.0 + 2 * i, 100.0 + i * 0.5, std::uint16_t(i), std::uint8_t(i % 20),
                   std::uint16_t(i * 256), std::uint16_t(i * 128), std::uint16_t(i * 64)});
  return pts;
}

std::expected<LasHeader, std::string> header_of(const std::vector<std::uint8_t>& bytes) {
  MemorySource src(bytes);
  return read_las_header(src);
}

struct VersionCase {
  std::uint8_t minor;
  std::uint8_t format;
  std::uint16_t extra;
};

class HeaderVersions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(HeaderVersions, ReadsCountFormatRecordLengthAndRecords) {
  auto c = GetParam();
  TestLasHeader s;
  s.minor = c.minor;
  s.format = c.format;
  s.extra_bytes = c.extra;
  s.offset = {500000, 4000000, 0};
  s.vlrs.push_back(testing::wkt_record("GEOGCS[\"WGS 84\"]"));
  s.vlrs.push_back({"other", 7, {1, 2, 3}});
  if (c.minor >= 4) s.evlrs.push_back({"LASF_Projection", 2112, {'x', 0}});
  auto h = header_of(make_las(s, some_points(5)));
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->version(), fmt::format("1.{}", c.minor));
  EXPECT_EQ(h->point_format, c.format);
  EXPECT_FALSE(h->compressed);
  EXPECT_EQ(h->point_count, 5u);
  EXPECT_EQ(h->record_length, base_record_length(c.format) + c.extra);
  EXPECT_EQ(h->extra_bytes(), c.extra);
  EXPECT_EQ(format_has_rgb(c.format), testing::rgb_offset(c.format) >= 0);
  EXPECT_EQ(point_layout(c.format, h->record_length).rgb_offset, testing::rgb_offset(c.format));
  ASSERT_EQ(h->vlrs.size(), c.minor >= 4 ? 3u : 2u);
  EXPECT_EQ(h->vlrs[0].user_id, "LASF_Projection");
  EXPECT_EQ(h->vlrs[0].record_id, 2112);
  EXPECT_EQ(h->vlrs[1].data_length, 3u);
  if (c.minor >= 4) {
    EXPECT_TRUE(h->vlrs[2].extended);
    EXPECT_EQ(h->vlrs[2].data.size(), 2u);
  }
  EXPECT_NEAR(h->min[0], 500000.0, 1e-9);
  EXPECT_NEAR(h->max[1], 4000008.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(AllVersionsAndFormats, HeaderVersions,
                         ::testing::Values(VersionCase{0, 0, 0}, VersionCase{0, 1, 3}, VersionCase{1, 1, 0},
                                           VersionCase{2, 2, 0}, VersionCase{2, 3, 8}, VersionCase{3, 4, 0},
                                           VersionCase{3, 5, 2}, VersionCase{4, 6, 0}, VersionCase{4, 7, 4},
                                           VersionCase{4, 8, 0}, VersionCase{4, 9, 0}, VersionCase{4, 10, 27},
                                           VersionCase{4, 3, 27}));

TEST(LasHeader, LegacyCountUsedWhenTheWideCountIsZero) {
  TestLasHeader s;
  s.minor = 4;
  s.format = 1;
  auto bytes = make_las(s, some_points(3));
  std::memset(bytes.data() + 247, 0, 8);  // 64-bit count cleared; 32-bit legacy count stays 3
  auto h = header_of(bytes);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->point_count, 3u);
}

TEST(LasHeader, CompressionBitIsSeparatedFromTheFormat) {
  TestLasHeader s;
  s.format = 3;
  auto bytes = make_las(s, some_points(2));
  bytes[104] |= 0x80;
  auto h = header_of(bytes);
  ASSERT_TRUE(h) << h.error();
  EXPECT_TRUE(h->compressed);
  EXPECT_EQ(h->point_format, 3);
}

struct BrokenCase {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> damage;
  const char* reason_part;
};

TEST(LasHeader, DamagedFilesGiveOneLineReasons) {
  TestLasHeader s;
  s.minor = 4;
  s.format = 6;
  s.vlrs.push_back({"x", 1, std::vector<std::uint8_t>(40, 7)});
  s.evlrs.push_back({"y", 2, std::vector<std::uint8_t>(10, 1)});
  const auto good = make_las(s, some_points(10));
  ASSERT_TRUE(header_of(good));
  auto set16 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); };
  auto set32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  auto set64 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) { std::memcpy(b.data() + at, &v, 8); };
  std::vector<BrokenCase> cases = {
      {"signature", [](auto& b) { b[0] = 'X'; }, "LASF signature"},
      {"empty", [](auto& b) { b.clear(); }, "LASF signature"},
      {"short header", [](auto& b) { b.resize(100); }, "header is incomplete"},
      {"version 2.0", [](auto& b) { b[24] = 2; }, "unsupported LAS version"},
      {"version 1.9", [](auto& b) { b[25] = 9; }, "unsupported LAS version"},
      {"format 11", [](auto& b) { b[104] = 11; }, "unsupported point format"},
      {"record too short", [&](auto& b) { set16(b, 105, 20); }, "too short for point format 6"},
      {"header size", [&](auto& b) { set16(b, 94, 100); }, "header size"},
      {"points inside header", [&](auto& b) { set32(b, 96, 300); }, "inside the header"},
      {"point data past end", [&](auto& b) { set32(b, 96, 0x7fffffff); }, "point data is missing"},
      {"vlr into points", [&](auto& b) { set16(b, 375 + 20, 5000); }, "runs into the point data"},
      {"truncated points", [](auto& b) { b.resize(b.size() - 100); }, "truncated"},
      {"more points than bytes", [&](auto& b) { set64(b, 247, 1ull << 40); }, "announces"},
      {"evlr past end", [&](auto& b) { set64(b, 235, 1ull << 40); }, "extended variable-length record"},
      {"evlr length", [&](auto& b) { set64(b, b.size() - 70 + 20, 1ull << 50); }, "runs past the end"},
      {"zero scale", [](auto& b) { std::memset(b.data() + 131, 0, 8); }, "scale"},
  };
  for (auto& c : cases) {
    auto bytes = good;
    c.damage(bytes);
    auto h = header_of(bytes);
    ASSERT_FALSE(h) << c.name;
    EXPECT_NE(h.error().find(c.reason_part), std::string::npos) << c.name << ": " << h.error();
    EXPECT_EQ(h.error().find('\n'), std::string::npos) << c.name;
  }
}

TEST(LasHeader, VlrCountBeyondThePointDataStopsAtThePoints) {
  TestLasHeader s;
  s.vlrs.push_back({"x", 1, {1, 2}});
  auto bytes = make_las(s, some_points(2));
  std::uint32_t many = 50;
  std::memcpy(bytes.data() + 100, &many, 4);
  auto h = header_of(bytes);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->vlrs.size(), 1u);
}

TEST(PointSource, LasBlocksCoverEveryRecordOnce) {
  ::ov::testing::ScratchDir dir;
  TestLasHeader s;
  s.format = 3;
  auto pts = some_points(1000);
  auto bytes = make_las(s, pts);
  auto path = dir / "p.las";
  testing::write_bytes(path.string(), bytes);
  auto h = header_of(bytes);
  ASSERT_TRUE(h);
  auto src = open_points(path, *h, 300);
  ASSERT_TRUE(src) << src.error();
  ASSERT_EQ((*src)->block_count(), 4u);
  std::size_t seen = 0;
  std::vector<std::uint8_t> buf;
  for (std::size_t b = 0; b < (*src)->block_count(); ++b) {
    ASSERT_TRUE((*src)->read_block(b, buf));
    ASSERT_EQ(buf.size(), (*src)->block_points(b) * 34);
    for (std::size_t i = 0; i < buf.size() / 34; ++i, ++seen) EXPECT_EQ(le16(buf.data() + i * 34 + 12), seen);
  }
  EXPECT_EQ(seen, 1000u);
}

}  // namespace
}  // namespace ovpc
