#pragma once
/// Small text helpers that turn engine output into what the user reads: EPSG codes and names
/// from WKT, counts with thousands separators, positions with hemisphere letters, and the one
/// line of an engine's failure output. None of them fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::convert {

/// The code of the last parsable `EPSG",<digits>` identifier of the WKT (the whole system's own).
std::optional<std::uint32_t> epsg_from_wkt(std::string_view wkt);

/// The text between the WKT's first two double quotes; empty when there are fewer than two.
std::string crs_name_from_wkt(std::string_view wkt);

/// The count with a comma before every group of three digits from the right: 1234567 -> "1,234,567".
std::string group_thousands(std::uint64_t n);

/// "{lat}° {N|S}, {lon}° {E|W}" with absolute values rounded to three decimals.
std::string hemisphere_text(double lat, double lon);

/// The last line of a failure text, trimmed; "unknown error" when the text is empty.
std::string last_line(std::string_view text);

}  // namespace ov::convert
