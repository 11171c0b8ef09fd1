#pragma once
/// zlib for test fixtures: raw deflate streams as ZIP entries hold them, gzip members, CRC-32.

#include <cstdint>
#include <string>
#include <string_view>

namespace ov::testing {

/// The data as a raw deflate stream (no zlib or gzip wrapper), at the given level.
std::string raw_deflate(std::string_view data, int level = 6);

/// The data as one gzip member, at the given level.
std::string gzip(std::string_view data, int level = 9);

/// The CRC-32 of the data, as ZIP and gzip record it.
std::uint32_t crc32_of(std::string_view data);

}  // namespace ov::testing
