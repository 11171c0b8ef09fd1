#pragma once
/// CRC-32 (the ZIP and zlib polynomial), with carry-less multiplication where the CPU has it.

#include <cstddef>
#include <cstdint>

namespace ov::platform {

/// Continues a CRC-32 over more bytes, as zlib's crc32(crc, data, size) does: start with 0,
/// feed the pieces in order, and the last answer is the checksum of the whole.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace ov::platform
