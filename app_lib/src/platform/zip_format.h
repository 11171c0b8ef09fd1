#pragma once
/// The ZIP format's record signatures, fixed record sizes and little-endian field reads
/// (APPNOTE 6.3), shared by the reader and the writer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace ov::platform::zip_format {

inline constexpr std::uint32_t kLocalSig = 0x04034b50;
inline constexpr std::uint32_t kCentralSig = 0x02014b50;
inline constexpr std::uint32_t kEndSig = 0x06054b50;
inline constexpr std::uint32_t kZip64EndSig = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;

inline constexpr std::size_t kLocalSize = 30;        ///< local file header, before name and extra
inline constexpr std::size_t kCentralSize = 46;      ///< central directory header, before name, extra, comment
inline constexpr std::size_t kEndSize = 22;          ///< end of central directory, before its comment
inline constexpr std::size_t kZip64EndSize = 56;     ///< ZIP64 end of central directory record
inline constexpr std::size_t kZip64LocatorSize = 20; ///< ZIP64 end of central directory locator
inline constexpr std::uint16_t kZip64ExtraId = 0x0001;

/// Little-endian field reads.
inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

/// Where an entry's data begins, from its local header (whose own name and extra lengths may
/// differ from the central ones); fails when the header's signature is wrong.
inline std::expected<std::uint64_t, std::string> local_data_offset(std::uint64_t header_offset,
                                                                   const std::uint8_t (&header)[kLocalSize]) {
  if (le32(header) != kLocalSig) return std::unexpected(std::string("damaged local header"));
  return header_offset + kLocalSize + le16(header + 26) + le16(header + 28);
}

}  // namespace ov::platform::zip_format
