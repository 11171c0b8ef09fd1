#pragma once
/// Text forms of bytes and paths: invalid UTF-8 replaced by U+FFFD.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ov::platform {

/// Whether the bytes are valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view bytes);

/// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// The text form of a path: its native bytes with invalid UTF-8 replaced by U+FFFD.
inline std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

/// The last component of a path as text ("dir/" gives "dir"); nothing when there is none,
/// when it is "." or "..", or when it is not valid UTF-8.
std::optional<std::string> last_component(const std::filesystem::path& p);

/// The lower-cased text after the last dot of a path's last component ("dir.zip/" gives "zip");
/// empty when there is none or it is not valid UTF-8. A leading dot starts no extension when
/// `leading_dot_counts` is false (".hidden" then has none).
std::string lower_extension(const std::filesystem::path& p, bool leading_dot_counts = true);

/// The text without ASCII white space (space, tab, line feed, carriage return, vertical tab,
/// form feed) at either end.
std::string_view trim_space(std::string_view text);

/// The text with ASCII letters lower-cased; other bytes unchanged.
std::string ascii_lower(std::string_view text);

/// Length of the longest prefix of at most `max` bytes that does not end inside a UTF-8
/// character (for cutting texts on character boundaries).
std::size_t utf8_floor(std::string_view bytes, std::size_t max);

}  // namespace ov::platform
