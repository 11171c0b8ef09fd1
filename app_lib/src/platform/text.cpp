#include "platform/text.h"

namespace ov::platform {

namespace {

/// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

/// Length of the maximal prefix of an invalid sequence at s[i] (at least 1), as replaced by one U+FFFD.
std::size_t invalid_length(std::string_view s, std::size_t i) {
  // Replace the longest prefix of a well-formed sequence (or one byte) with one U+FFFD.
  const unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
  std::size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    if (sequence_length(std::string(s.substr(i, k)) + std::string(n - k, '\x80'), 0) == 0) break;
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if (d < 0x80 || d > 0xBF) break;
    std::string probe(s.substr(i, k + 1));
    probe.append(n - k - 1, '\x80');
    if (sequence_length(probe, 0) == 0) break;
  }
  return k;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_length(bytes, i);
    }
  }
  return out;
}

namespace {

/// The last component's bytes, whatever they hold ("dir/" gives "dir"); nothing when there is
/// none or it is "." or "..".
std::optional<std::string> last_component_bytes(const std::filesystem::path& p) {
  auto name = p.filename().native();
  if (name.empty() || name == "." || name == "..") {
    // "dir/" has an empty file name: use the component before the separator.
    auto parent = p.parent_path().filename().native();
    if (p.native().ends_with('/') && !parent.empty() && parent != "." && parent != "..") name = parent;
    else return std::nullopt;
  }
  return name;
}

}  // namespace

std::optional<std::string> last_component(const std::filesystem::path& p) {
  auto name = last_component_bytes(p);
  if (!name || !valid_utf8(*name)) return std::nullopt;
  return name;
}

std::string lower_extension(const std::filesystem::path& p, bool leading_dot_counts) {
  const auto name = last_component_bytes(p);
  if (!name) return {};
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || (dot == 0 && !leading_dot_counts)) return {};
  const std::string_view ext = std::string_view(*name).substr(dot + 1);
  if (!valid_utf8(ext)) return {};
  return ascii_lower(ext);
}

std::string_view trim_space(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::size_t utf8_floor(std::string_view bytes, std::size_t max) {
  if (max >= bytes.size()) return bytes.size();
  std::size_t cut = max;
  // Step back over continuation bytes so the cut does not fall inside a character.
  std::size_t back = 0;
  while (cut > 0 && back < 3 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) {
    --cut;
    ++back;
  }
  if ((static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) return max;  // not UTF-8 here; cut bytes
  return cut;
}

}  // namespace ov::platform
