/*
 * Finds its answers by searching for marker characters, with no real parser behind it: quotes and
 * a key in WKT, line feeds in engine output. The functions share no state and do not call each
 * other. Missing input shows in the result, as an empty optional, an empty string or a fixed text.
 */
#include "convert/crs_text.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/text.h"

namespace ov::convert {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::uint32_t> epsg_from_wkt(std::string_view wkt) {
  // Ending the key after the comma lets it match both spellings, "EPSG","4326" and "EPSG",4326;
  // the digit search below steps over the optional quote.
  static constexpr std::string_view key = "EPSG\",";
  std::optional<std::uint32_t> answer;
  std::size_t pos = 0;
  while (true) {
    const auto at = wkt.find(key, pos);
    if (at == std::string_view::npos || at + key.size() >= wkt.size()) break;  // a match needs a following character
    std::size_t i = at + key.size();
    while (i < wkt.size() && !is_digit(wkt[i])) ++i;
    if (i == wkt.size()) break;
    std::size_t end = i;
    while (end < wkt.size() && is_digit(wkt[end])) ++end;
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(wkt.data() + i, wkt.data() + end, value);
    // A number too big for 32 bits leaves the answer from an earlier identifier in place.
    if (ec == std::errc() && ptr == wkt.data() + end) answer = value;
    pos = end;
  }
  return answer;
}

std::string crs_name_from_wkt(std::string_view wkt) {
  const auto first = wkt.find('"');
  if (first == std::string_view::npos) return {};
  const auto second = wkt.find('"', first + 1);
  if (second == std::string_view::npos) return {};
  return std::string(wkt.substr(first + 1, second - first - 1));
}

std::string group_thousands(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in when the digits still to come are a multiple of three: 1234567 gets one at i
    // = 1 (6 left) and at i = 4 (3 left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string hemisphere_text(double lat, double lon) {
  return fmt::format("{:.3f}\u00B0 {}, {:.3f}\u00B0 {}", std::fabs(lat), lat < 0 ? "S" : "N", std::fabs(lon),
                     lon < 0 ? "W" : "E");
}

std::string last_line(std::string_view text) {
  if (text.empty()) return "unknown error";
  // The last line: text after the last line feed, or, when that is empty, the line before it.
  std::string_view rest = text;
  std::string_view line;
  const auto lf = rest.rfind('\n');
  if (lf == std::string_view::npos) {
    line = rest;
  } else if (lf + 1 < rest.size()) {
    line = rest.substr(lf + 1);
  } else {
    // The text ends in a line feed: drop it and look for the one before, so "a\nb\n" gives "b" and
    // "a\n\n" gives an empty line.
    rest = rest.substr(0, lf);
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    const auto prev = rest.rfind('\n');
    line = prev == std::string_view::npos ? rest : rest.substr(prev + 1);
  }
  return std::string(platform::trim_space(line));
}

}  // namespace ov::convert
