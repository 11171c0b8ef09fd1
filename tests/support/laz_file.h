#pragma once
/// LAS/LAZ files for the LAZ decoder's tests and benchmark: a minimal LAS header and VLR reader
/// that builds the decoder's input, and whole-file decoding. Needs the point-cloud engine's
/// headers on the include path.

#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "laz_decoder.h"

namespace ov::testing {

struct LasFile {
  ovpc::LazInput input;
  bool compressed = false;
  std::vector<std::uint8_t> bytes;  // the whole file
  std::size_t vlr_payload_at = 0;   // where the LASzip VLR payload sits in `bytes` (0 = none)
  double scale[3] = {1, 1, 1};
  double offset[3] = {0, 0, 0};
  double min[3] = {0, 0, 0};
  double max[3] = {0, 0, 0};
};

inline std::vector<std::uint8_t> slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void spill(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

template <typename T>
T get(const std::vector<std::uint8_t>& d, std::size_t at) {
  T v{};
  if (at + sizeof(T) <= d.size()) std::memcpy(&v, d.data() + at, sizeof(T));
  return v;
}

template <typename T>
void put(std::vector<std::uint8_t>& d, std::size_t at, T v) {
  std::memcpy(d.data() + at, &v, sizeof(T));
}

/// Reads the header fields and the LASzip VLR of a LAS/LAZ file (enough for these tests).
inline std::optional<LasFile> read_las(const std::filesystem::path& p) {
  LasFile f;
  f.bytes = slurp(p);
  const auto& d = f.bytes;
  if (d.size() < 227 || std::memcmp(d.data(), "LASF", 4) != 0) return std::nullopt;
  f.input.path = p;
  f.input.point_format = d[104];
  f.compressed = (d[104] & 0x80) != 0;
  f.input.record_length = get<std::uint16_t>(d, 105);
  f.input.point_count = get<std::uint32_t>(d, 107);
  if (d[25] >= 4 && d.size() >= 375 && get<std::uint64_t>(d, 247) != 0) f.input.point_count = get<std::uint64_t>(d, 247);
  f.input.point_data_offset = get<std::uint32_t>(d, 96);
  for (int i = 0; i < 3; ++i) {
    f.scale[i] = get<double>(d, 131 + 8 * i);
    f.offset[i] = get<double>(d, 155 + 8 * i);
    f.max[i] = get<double>(d, 179 + 16 * i);
    f.min[i] = get<double>(d, 187 + 16 * i);
  }
  std::size_t pos = get<std::uint16_t>(d, 94);
  const std::uint32_t nvlr = get<std::uint32_t>(d, 100);
  for (std::uint32_t i = 0; i < nvlr && pos + 54 <= d.size(); ++i) {
    const std::string user(reinterpret_cast<const char*>(d.data() + pos + 2), strnlen(reinterpret_cast<const char*>(d.data() + pos + 2), 16));
    const auto record = get<std::uint16_t>(d, pos + 18);
    const auto len = get<std::uint16_t>(d, pos + 20);
    if (pos + 54 + len > d.size()) break;
    if (user == "laszip encoded" && record == 22204) {
      f.input.laszip_vlr.assign(d.begin() + std::ptrdiff_t(pos + 54), d.begin() + std::ptrdiff_t(pos + 54 + len));
      f.vlr_payload_at = pos + 54;
    }
    pos += 54 + len;
  }
  return f;
}

/// The raw point records of an uncompressed LAS file.
inline std::vector<std::uint8_t> las_records(const LasFile& f) {
  const std::size_t begin = std::size_t(f.input.point_data_offset);
  const std::size_t n = std::size_t(f.input.point_count) * f.input.record_length;
  if (begin + n > f.bytes.size()) return {};
  return std::vector<std::uint8_t>(f.bytes.begin() + std::ptrdiff_t(begin), f.bytes.begin() + std::ptrdiff_t(begin + n));
}

/// Decodes every point of a LAZ input in file order.
inline std::expected<std::vector<std::uint8_t>, std::string> decode_file(const ovpc::LazInput& in,
                                                                         unsigned threads = 0) {
  auto dec = ovpc::LazDecoder::open(in);
  if (!dec) return std::unexpected(dec.error());
  std::vector<std::uint8_t> all;
  ovpc::LazDecoder::ParallelOptions opt;
  opt.threads = threads;
  auto ok = dec->decode_all(
      [&](const ovpc::LazDecoder::Chunk& c) {
        all.insert(all.end(), c.records.begin(), c.records.end());
        return true;
      },
      opt);
  if (!ok) return std::unexpected(ok.error());
  return all;
}

}  // namespace ov::testing
