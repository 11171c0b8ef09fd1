#include "pnts.h"

#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "byte_source.h"

namespace ovpc {
namespace {

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}


}  // namespace

std::vector<std::uint8_t> encode_pnts(std::span<const TilePoint> pts, const std::array<double, 3>& rtc, bool with_rgb) {
  const std::size_t n = pts.size();
  auto padded = [](std::size_t v) { return (v + 7) / 8 * 8; };
  // Feature table JSON padded with spaces so the binary body starts on an 8-byte boundary; the
  // header is 28 bytes, so the JSON ends at a multiple of 8 from the file's start.
  std::string ft = fmt::format("{{\"POINTS_LENGTH\":{},\"RTC_CENTER\":[{:.17g},{:.17g},{:.17g}],\"POSITION\":{{\"byteOffset\":0}}", n,
                               rtc[0], rtc[1], rtc[2]);
  if (with_rgb) ft += fmt::format(",\"RGB\":{{\"byteOffset\":{}}}", n * 12);
  ft += "}";
  ft.append(padded(28 + ft.size()) - 28 - ft.size(), ' ');
  const std::size_t ft_bin = padded(n * 12 + (with_rgb ? n * 3 : 0));
  std::string bt = fmt::format(
      "{{\"INTENSITY\":{{\"byteOffset\":0,\"componentType\":\"UNSIGNED_SHORT\",\"type\":\"SCALAR\"}},"
      "\"CLASSIFICATION\":{{\"byteOffset\":{},\"componentType\":\"UNSIGNED_BYTE\",\"type\":\"SCALAR\"}}}}",
      n * 2);
  bt.append(padded(bt.size()) - bt.size(), ' ');
  const std::size_t bt_bin = padded(n * 3);
  const std::size_t total = 28 + ft.size() + ft_bin + bt.size() + bt_bin;
  std::vector<std::uint8_t> out(total, 0);
  std::uint8_t* o = out.data();
  std::memcpy(o, "pnts", 4);
  put32(out, 4, 1);
  put32(out, 8, static_cast<std::uint32_t>(total));
  put32(out, 12, static_cast<std::uint32_t>(ft.size()));
  put32(out, 16, static_cast<std::uint32_t>(ft_bin));
  put32(out, 20, static_cast<std::uint32_t>(bt.size()));
  put32(out, 24, static_cast<std::uint32_t>(bt_bin));
  std::uint8_t* p = o + 28;
  std::memcpy(p, ft.data(), ft.size());
  p += ft.size();
  std::uint8_t* pos = p;
  std::uint8_t* rgb = p + n * 12;
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(pos + 12 * i, &pts[i].x, 4);
    std::memcpy(pos + 12 * i + 4, &pts[i].y, 4);
    std::memcpy(pos + 12 * i + 8, &pts[i].z, 4);
    if (with_rgb) {
      rgb[3 * i] = pts[i].r;
      rgb[3 * i + 1] = pts[i].g;
      rgb[3 * i + 2] = pts[i].b;
    }
  }
  p += ft_bin;
  std::memcpy(p, bt.data(), bt.size());
  p += bt.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(p + 2 * i, &pts[i].intensity, 2);
    p[2 * n + i] = pts[i].classification;
  }
  return out;
}

std::expected<void, std::string> write_pnts(const std::filesystem::path& path, std::span<const TilePoint> points,
                                            const std::array<double, 3>& rtc, bool with_rgb) {
  auto bytes = encode_pnts(points, rtc, with_rgb);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::unexpected(fmt::format("cannot write tile {}: {}", path.filename().string(), std::strerror(errno)));
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) return std::unexpected(fmt::format("cannot write tile {}: {}", path.filename().string(), std::strerror(errno)));
  return {};
}

std::expected<ParsedPnts, std::string> parse_pnts(std::span<const std::uint8_t> b) {
  if (b.size() < 28 || std::memcmp(b.data(), "pnts", 4) != 0) return std::unexpected("not a pnts tile");
  if (le32(b.data() + 4) != 1) return std::unexpected("unknown pnts version");
  std::uint64_t total = le32(b.data() + 8), ftj = le32(b.data() + 12), ftb = le32(b.data() + 16),
                btj = le32(b.data() + 20), btb = le32(b.data() + 24);
  if (total != b.size()) return std::unexpected("byteLength does not match the tile size");
  if (28 + ftj + ftb + btj + btb != total) return std::unexpected("section lengths do not add up to byteLength");
  if ((28 + ftj) % 8 || (28 + ftj + ftb) % 8 || (28 + ftj + ftb + btj) % 8) return std::unexpected("sections are not 8-byte aligned");
  auto ft = nlohmann::json::parse(b.begin() + 28, b.begin() + 28 + ftj, nullptr, false);
  if (ft.is_discarded() || !ft.is_object()) return std::unexpected("feature table JSON does not parse");
  ParsedPnts out;
  if (!ft.contains("POINTS_LENGTH") || !ft["POINTS_LENGTH"].is_number_unsigned()) return std::unexpected("POINTS_LENGTH missing");
  std::uint64_t n = ft["POINTS_LENGTH"].get<std::uint64_t>();
  if (ft.contains("RTC_CENTER")) {
    auto& c = ft["RTC_CENTER"];
    if (!c.is_array() || c.size() != 3) return std::unexpected("RTC_CENTER is not three numbers");
    for (int i = 0; i < 3; ++i) out.rtc_center[i] = c[i].get<double>();
  }
  const std::uint8_t* fb = b.data() + 28 + ftj;
  auto offset_of = [](const nlohmann::json& j, const char* key) -> std::optional<std::uint64_t> {
    if (!j.contains(key) || !j[key].is_object() || !j[key].contains("byteOffset")) return std::nullopt;
    return j[key]["byteOffset"].get<std::uint64_t>();
  };
  auto pos = offset_of(ft, "POSITION");
  if (!pos || *pos + n * 12 > ftb) return std::unexpected("POSITION missing or outside the feature table");
  out.positions.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) std::memcpy(out.positions[i].data(), fb + *pos + 12 * i, 12);
  if (auto rgb = offset_of(ft, "RGB")) {
    if (*rgb + n * 3 > ftb) return std::unexpected("RGB outside the feature table");
    out.rgb.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) std::memcpy(out.rgb[i].data(), fb + *rgb + 3 * i, 3);
  }
  if (btj > 0) {
    const std::uint8_t* bj = fb + ftb;
    auto bt = nlohmann::json::parse(bj, bj + btj, nullptr, false);
    if (bt.is_discarded() || !bt.is_object()) return std::unexpected("batch table JSON does not parse");
    const std::uint8_t* bb = bj + btj;
    if (auto io = offset_of(bt, "INTENSITY")) {
      if (*io + 2 * n > btb) return std::unexpected("INTENSITY outside the batch table");
      out.intensity.resize(n);
      for (std::uint64_t i = 0; i < n; ++i) out.intensity[i] = le16(bb + *io + 2 * i);
    }
    if (auto co = offset_of(bt, "CLASSIFICATION")) {
      if (*co + n > btb) return std::unexpected("CLASSIFICATION outside the batch table");
      out.classification.assign(bb + *co, bb + *co + n);
    }
  }
  return out;
}

}  // namespace ovpc
