#pragma once
/// The LAS public header block (versions 1.0 to 1.4), its variable-length records and the
/// extended ones of 1.4, read without touching the point records. LAZ files share this header;
/// their point format carries the compression bit and a "laszip encoded" record describes them.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "byte_source.h"

namespace ovpc {

/// One variable-length record (VLR) or extended one (EVLR).
struct Vlr {
  std::string user_id;      ///< up to 16 characters, trailing NULs removed
  std::uint16_t record_id = 0;
  std::string description;  ///< up to 32 characters
  std::vector<std::uint8_t> data;  ///< payload (kept only for records this engine reads)
  std::uint64_t data_length = 0;   ///< payload size as stored in the file
  bool extended = false;
};

/// What the header says about the file and where its parts lie.
struct LasHeader {
  std::uint8_t version_major = 1;
  std::uint8_t version_minor = 0;
  std::uint16_t file_source_id = 0;
  std::uint16_t global_encoding = 0;
  std::string system_id;
  std::string software;
  std::uint16_t header_size = 0;
  std::uint32_t point_data_offset = 0;
  std::uint8_t point_format = 0;      ///< 0..10, compression bits removed
  bool compressed = false;            ///< LAZ: compression bit set in the stored format byte
  std::uint16_t record_length = 0;    ///< bytes per point record, extra bytes included
  std::uint64_t point_count = 0;
  std::array<double, 3> scale{1, 1, 1};
  std::array<double, 3> offset{0, 0, 0};
  std::array<double, 3> min{0, 0, 0};
  std::array<double, 3> max{0, 0, 0};
  std::uint64_t evlr_offset = 0;
  std::uint32_t evlr_count = 0;
  std::uint64_t file_size = 0;
  std::vector<Vlr> vlrs;  ///< VLRs then EVLRs, in file order

  /// "1.2" and so on.
  std::string version() const;
  /// The first record with this user id and record id, or null.
  const Vlr* find(std::string_view user_id, std::uint16_t record_id) const;
  /// Extra bytes per record beyond what the point format defines.
  std::uint16_t extra_bytes() const;
  /// Whether the header's bounds could be those of its records: every bound within the 32-bit
  /// range of the stored integers (some writers store them unscaled, which no record can hold).
  bool bounds_possible() const;
};

/// Bytes a record of point format `format` takes without extra bytes; 0 for unknown formats.
std::uint16_t base_record_length(std::uint8_t format);
/// Whether point format `format` stores red, green and blue.
bool format_has_rgb(std::uint8_t format);

/// Byte positions of the fields the tiler reads inside one point record.
struct PointLayout {
  std::uint8_t format = 0;
  std::uint16_t record_length = 0;
  int intensity_offset = 12;       ///< the same in every format
  int rgb_offset = -1;             ///< -1 when the format has no colour
  int classification_offset = 15;  ///< formats 0-5 keep the class in the low 5 bits
  bool classification_low5 = true;
};
PointLayout point_layout(std::uint8_t format, std::uint16_t record_length);

/// Reads and checks the header, VLRs and EVLRs. Failures are one-line reasons.
std::expected<LasHeader, std::string> read_las_header(const ByteSource& src);

}  // namespace ovpc
