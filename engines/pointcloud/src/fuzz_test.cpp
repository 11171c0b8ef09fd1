// Mutation fuzzing of the header, VLR, EVLR and coordinate-system readers and of inspect and
// convert on damaged files: every outcome must be a value or a one-line reason, never a crash
// (run in the sanitizer build as well).

#include <fstream>

#include <gtest/gtest.h>

#include "crs.h"
#include "inspect.h"
#include "las_header.h"
#include "support/las_writer.h"
#include "point_source.h"
#include "tiler.h"
#include "support/support.h"

namespace ovpc {
namespace {

namespace testing = ::ov::testing;
namespace fs = std::filesystem;

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s >> 17;
  }
  std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(next() % n) : 0; }
};

void mutate(std::vector<std::uint8_t>& b, Rng& r) {
  if (b.empty()) return;
  switch (r.below(5)) {
    case 0:  // a few random bytes, mostly in the header and records
      for (int i = 0, n = 1 + int(r.below(8)); i < n; ++i) b[r.below(std::min<std::size_t>(b.size(), 1500))] = std::uint8_t(r.next());
      break;
    case 1:  // a header field set to an extreme
    {
      static const std::size_t fields[] = {94, 96, 100, 104, 105, 107, 131, 179, 235, 243, 247};
      std::size_t at = fields[r.below(std::size(fields))];
      std::uint32_t v = r.below(2) ? 0xFFFFFFFFu : std::uint32_t(r.below(400));
      if (at + 4 <= b.size()) std::memcpy(b.data() + at, &v, 4);
      break;
    }
    case 2:  // cut short
      b.resize(r.below(b.size()));
      break;
    case 3:  // a record length or count inside the VLR area
    {
      std::size_t at = 227 + r.below(std::min<std::size_t>(b.size(), 2000));
      std::uint16_t v = std::uint16_t(r.next());
      if (at + 2 <= b.size()) std::memcpy(b.data() + at, &v, 2);
      break;
    }
    default:  // random block overwrite
    {
      std::size_t at = r.below(b.size()), n = std::min<std::size_t>(b.size() - at, 1 + r.below(64));
      for (std::size_t i = 0; i < n; ++i) b[at + i] = std::uint8_t(r.next());
    }
  }
}

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<testing::LasPoint> pts;
  for (int i = 0; i < 50; ++i) pts.push_back({500000.0 + i, 5000000.0 + i, 100.0 + i, std::uint16_t(i), 2, 1, 2, 3});
  for (auto [minor, format] : {std::pair{2, 3}, std::pair{3, 5}, std::pair{4, 8}, std::pair{0, 1}}) {
    testing::TestLasHeader s;
    s.minor = std::uint8_t(minor);
    s.format = std::uint8_t(format);
    s.offset = {500000, 5000000, 0};
    s.vlrs.push_back(testing::geokeys_record({{1024, 1}, {3072, 32633}, {4096, 5703}, {4099, 9002}}));
    if (minor == 4) {
      s.global_encoding = 0x10;
      s.evlrs.push_back(testing::wkt_record("PROJCS[\"WGS 84 / UTM zone 33N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\","
                                            "SPHEROID[\"WGS 84\",6378137,298.257223563]],PRIMEM[\"Greenwich\",0],"
                                            "UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],"
                                            "PARAMETER[\"central_meridian\",15],PARAMETER[\"scale_factor\",0.9996],"
                                            "PARAMETER[\"false_easting\",500000],UNIT[\"metre\",1]]"));
    }
    out.push_back(testing::make_las(s, pts));
  }
  return out;
}

TEST(Fuzz, HeaderRecordAndCrsReadersNeverCrash) {
  Rng r{0xf00d};
  auto base = seeds();
  if (auto corpus = ::ov::testing::corpus_dir()) {
    for (const char* f : {"las/pdal_lots_of_vlr.las", "las/laspy_1_4_w_evlr.las", "las/pdal_autzen-bmx-2010.las",
                          "laz/lazperf_1815.laz", "laz/laspy_1_4_w_evlr.laz"}) {
      std::ifstream in(*corpus / f, std::ios::binary);
      base.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
  }
  int parsed = 0, refused = 0;
  for (int it = 0; it < 1000; ++it) {
    auto bytes = base[r.below(base.size())];
    for (int m = 0, n = 1 + int(r.below(3)); m < n; ++m) mutate(bytes, r);
    MemorySource src(bytes);
    auto h = read_las_header(src);
    if (!h) {
      ++refused;
      EXPECT_FALSE(h.error().empty());
      EXPECT_EQ(h.error().find('\n'), std::string::npos);
      continue;
    }
    ++parsed;
    EXPECT_LE(h->point_format, 10);
    EXPECT_GE(h->record_length, base_record_length(h->point_format));
    auto crs = Crs::from_header(*h);
    if (crs && *crs) (void)(*crs)->lonlat((h->min[0] + h->max[0]) / 2, (h->min[1] + h->max[1]) / 2, h->min[2]);
  }
  EXPECT_GT(parsed, 50);
  EXPECT_GT(refused, 50);
}

TEST(Fuzz, InspectAndConvertOfDamagedFilesNeverCrash) {
  ::ov::testing::ScratchDir dir;
  Rng r{0xbeef};
  auto base = seeds();
  if (auto corpus = ::ov::testing::corpus_dir()) {
    for (const char* f : {"laz/lazperf_point-color.laz", "laz/rlas_las14_prf6.laz"}) {
      std::ifstream in(*corpus / f, std::ios::binary);
      base.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
  }
  ConvertOptions o;
  o.threads = 2;
  o.node_points = 10;
  int converted = 0;
  for (int it = 0; it < 60; ++it) {
    auto bytes = base[r.below(base.size())];
    mutate(bytes, r);
    fs::path in = dir / (bytes.size() > 104 && (bytes[104] & 0x80) ? "f.laz" : "f.las");
    testing::write_bytes(in.string(), bytes);
    auto info = inspect_file(in);
    if (!info) {
      EXPECT_EQ(info.error().find('\n'), std::string::npos);
    }
    auto out = convert(in, dir / "out", o, ProgressSink{});
    if (out) {
      ++converted;
      EXPECT_TRUE(fs::exists(dir / "out/tileset.json"));
    } else {
      EXPECT_EQ(out.error().find('\n'), std::string::npos) << out.error();
      EXPECT_FALSE(fs::exists(dir / "out")) << out.error();
    }
    fs::remove_all(dir / "out");
  }
  EXPECT_GT(converted, 3);
}

}  // namespace
}  // namespace ovpc
