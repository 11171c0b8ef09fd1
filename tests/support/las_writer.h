#pragma once
/// A small LAS writer for tests and benchmarks: any version 1.0-1.4, point formats 0-10 with
/// extra bytes, VLRs and EVLRs, coordinate systems as WKT or GeoTIFF keys. Points can be
/// streamed, so a benchmark can write clouds far larger than memory.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace ov::testing {

struct LasPoint {
  double x = 0, y = 0, z = 0;
  std::uint16_t intensity = 0;
  std::uint8_t classification = 0;
  std::uint16_t r = 0, g = 0, b = 0;
};

struct LasRecord {
  std::string user_id;
  std::uint16_t record_id = 0;
  std::vector<std::uint8_t> data;
};

/// What a test writes in a LAS file's header: version, point format, scales and offsets, the
/// bounds and point count it states (true or not), and its VLRs and EVLRs.
struct TestLasHeader {
  std::uint8_t major = 1, minor = 2;
  std::uint8_t format = 3;
  std::uint16_t extra_bytes = 0;
  std::uint16_t global_encoding = 0;
  std::array<double, 3> scale{0.01, 0.01, 0.01};
  std::array<double, 3> offset{0, 0, 0};
  std::array<double, 3> min{0, 0, 0}, max{0, 0, 0};  ///< header bounds
  std::uint64_t count = 0;                            ///< header point count
  std::vector<LasRecord> vlrs;
  std::vector<LasRecord> evlrs;  ///< LAS 1.4 only
};

inline std::uint16_t base_length(std::uint8_t f) {
  static constexpr std::uint16_t sizes[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
  return sizes[f];
}

inline int rgb_offset(std::uint8_t f) {
  switch (f) {
    case 2: return 20;
    case 3: case 5: return 28;
    case 7: case 8: case 10: return 30;
    default: return -1;
  }
}

class Bytes {
 public:
  std::vector<std::uint8_t> b;
  void u8(std::uint8_t v) { b.push_back(v); }
  void u16(std::uint16_t v) { put(&v, 2); }
  void u32(std::uint32_t v) { put(&v, 4); }
  void u64(std::uint64_t v) { put(&v, 8); }
  void i32(std::int32_t v) { put(&v, 4); }
  void f64(double v) { put(&v, 8); }
  void text(const std::string& s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) b.push_back(i < s.size() ? std::uint8_t(s[i]) : 0);
  }
  void put(const void* p, std::size_t n) {
    auto* c = static_cast<const std::uint8_t*>(p);
    b.insert(b.end(), c, c + n);
  }
};

inline std::uint16_t header_size(const TestLasHeader& s) {
  return s.minor >= 4 ? 375 : s.minor == 3 ? 235 : 227;
}

/// Header and VLRs of a file whose point records follow immediately.
inline std::vector<std::uint8_t> las_head(const TestLasHeader& s) {
  Bytes o;
  std::uint32_t vlr_bytes = 0;
  for (auto& v : s.vlrs) vlr_bytes += 54 + static_cast<std::uint32_t>(v.data.size());
  const std::uint16_t hs = header_size(s);
  const std::uint16_t rec = base_length(s.format) + s.extra_bytes;
  o.text("LASF", 4);
  o.u16(0);
  o.u16(s.global_encoding);
  o.text("", 16);
  o.u8(s.major);
  o.u8(s.minor);
  o.text("OV TEST", 32);
  o.text("ov las_writer", 32);
  o.u16(1);
  o.u16(2026);
  o.u16(hs);
  o.u32(hs + vlr_bytes);
  o.u32(static_cast<std::uint32_t>(s.vlrs.size()));
  o.u8(s.format);
  o.u16(rec);
  o.u32(s.format >= 6 ? 0 : static_cast<std::uint32_t>(s.count));
  for (int i = 0; i < 5; ++i) o.u32(i == 0 && s.format < 6 ? static_cast<std::uint32_t>(s.count) : 0);
  for (double v : s.scale) o.f64(v);
  for (double v : s.offset) o.f64(v);
  for (int i = 0; i < 3; ++i) {
    o.f64(s.max[i]);
    o.f64(s.min[i]);
  }
  if (s.minor >= 3) o.u64(0);
  if (s.minor >= 4) {
    std::uint64_t evlr_at = s.evlrs.empty() ? 0 : hs + vlr_bytes + s.count * rec;
    o.u64(evlr_at);
    o.u32(static_cast<std::uint32_t>(s.evlrs.size()));
    o.u64(s.count);
    for (int i = 0; i < 15; ++i) o.u64(i == 0 ? s.count : 0);
  }
  for (auto& v : s.vlrs) {
    o.u16(0);
    o.text(v.user_id, 16);
    o.u16(v.record_id);
    o.u16(static_cast<std::uint16_t>(v.data.size()));
    o.text("", 32);
    o.put(v.data.data(), v.data.size());
  }
  return o.b;
}

/// One point record.
inline void las_record(const TestLasHeader& s, const LasPoint& p, std::vector<std::uint8_t>& out) {
  const std::uint16_t rec = base_length(s.format) + s.extra_bytes;
  std::size_t at = out.size();
  out.resize(at + rec, 0);
  std::uint8_t* r = out.data() + at;
  auto put32 = [&](int off, std::int32_t v) { std::memcpy(r + off, &v, 4); };
  auto put16 = [&](int off, std::uint16_t v) { std::memcpy(r + off, &v, 2); };
  put32(0, static_cast<std::int32_t>(std::llround((p.x - s.offset[0]) / s.scale[0])));
  put32(4, static_cast<std::int32_t>(std::llround((p.y - s.offset[1]) / s.scale[1])));
  put32(8, static_cast<std::int32_t>(std::llround((p.z - s.offset[2]) / s.scale[2])));
  put16(12, p.intensity);
  if (s.format >= 6) {
    r[14] = 0x11;  // return 1 of 1
    r[16] = p.classification;
  } else {
    r[14] = 0x09;
    r[15] = p.classification & 0x1F;
  }
  if (int c = rgb_offset(s.format); c >= 0) {
    put16(c, p.r);
    put16(c + 2, p.g);
    put16(c + 4, p.b);
  }
  for (std::uint16_t e = 0; e < s.extra_bytes; ++e) r[base_length(s.format) + e] = std::uint8_t(0xA0 + e);
}

inline std::vector<std::uint8_t> las_tail(const TestLasHeader& s) {
  Bytes o;
  for (auto& v : s.evlrs) {
    o.u16(0);
    o.text(v.user_id, 16);
    o.u16(v.record_id);
    o.u64(v.data.size());
    o.text("", 32);
    o.put(v.data.data(), v.data.size());
  }
  return o.b;
}

/// A whole file in memory; count and bounds are taken from the points.
inline std::vector<std::uint8_t> make_las(TestLasHeader s, const std::vector<LasPoint>& pts) {
  s.count = pts.size();
  if (!pts.empty()) {
    s.min = {pts[0].x, pts[0].y, pts[0].z};
    s.max = s.min;
    for (auto& p : pts) {
      s.min = {std::min(s.min[0], p.x), std::min(s.min[1], p.y), std::min(s.min[2], p.z)};
      s.max = {std::max(s.max[0], p.x), std::max(s.max[1], p.y), std::max(s.max[2], p.z)};
    }
  }
  auto out = las_head(s);
  for (auto& p : pts) las_record(s, p, out);
  auto tail = las_tail(s);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

inline LasRecord wkt_record(const std::string& wkt) {
  LasRecord r{"LASF_Projection", 2112, {}};
  r.data.assign(wkt.begin(), wkt.end());
  r.data.push_back(0);
  return r;
}

/// A GeoKeyDirectory of short-valued keys (id, value).
inline LasRecord geokeys_record(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& keys) {
  Bytes o;
  o.u16(1);
  o.u16(1);
  o.u16(0);
  o.u16(static_cast<std::uint16_t>(keys.size()));
  for (auto& [id, v] : keys) {
    o.u16(id);
    o.u16(0);
    o.u16(1);
    o.u16(v);
  }
  return {"LASF_Projection", 34735, o.b};
}

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& b) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

/// Streams the benchmarks' synthetic survey of `n` points to `path`: scan lines over 10 km x
/// 10 km of hills in UTM 33N, point format 3 with 16-bit colours, in file order as an airborne
/// survey lays them down. The same `n` always gives the same bytes.
inline void write_survey_cloud(const std::string& path, std::uint64_t n) {
  TestLasHeader s;
  s.minor = 2;
  s.format = 3;
  s.scale = {0.001, 0.001, 0.001};
  s.offset = {500000, 5000000, 0};
  s.count = n;
  s.min = {500000, 5000000, 200};
  s.max = {510000, 5010000, 400};
  s.vlrs.push_back(geokeys_record({{1024, 1}, {3072, 32633}}));
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write the synthetic cloud");
  auto head = las_head(s);
  std::fwrite(head.data(), 1, head.size(), f);
  std::uint64_t seed = 42;
  auto rnd = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return double(seed >> 11) / double(1ull << 53);
  };
  const std::uint64_t lines = static_cast<std::uint64_t>(std::sqrt(double(n)));
  const std::uint64_t per_line = (n + lines - 1) / lines;
  std::vector<std::uint8_t> buf;
  buf.reserve(34u << 16);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t line = i / per_line, k = i % per_line;
    double x = 500000 + 10000.0 * (double(k) + rnd()) / double(per_line);
    double y = 5000000 + 10000.0 * (double(line) + rnd()) / double(lines);
    double z = 300 + 60 * std::sin(x / 700) * std::cos(y / 900) + 3 * rnd();
    LasPoint p{x, y, z, static_cast<std::uint16_t>(rnd() * 65535), static_cast<std::uint8_t>(1 + (i % 7)),
               static_cast<std::uint16_t>(rnd() * 65535), static_cast<std::uint16_t>(rnd() * 65535),
               static_cast<std::uint16_t>(rnd() * 65535)};
    las_record(s, p, buf);
    if (buf.size() >= (34u << 16)) {
      std::fwrite(buf.data(), 1, buf.size(), f);
      buf.clear();
    }
  }
  std::fwrite(buf.data(), 1, buf.size(), f);
  if (std::fclose(f) != 0) throw std::runtime_error("cannot write the synthetic cloud");
}

}  // namespace ov::testing
