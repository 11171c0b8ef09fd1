#pragma once
/// Chunk decoders for LAZ point data: point-wise chunks (compressors 1 and 2, items POINT10,
/// GPSTIME11, RGB12, WAVEPACKET13, BYTE at versions 1 and 2) and layered chunks (compressor 3, items POINT14, RGB14,
/// RGBNIR14, WAVEPACKET14, BYTE14). A chunk decoder turns one chunk's compressed bytes into
/// raw LAS point records.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace ovpc::laz {

/// Item types of the LASzip item list.
enum class ItemType : std::uint16_t {
  Byte = 0,
  Short = 1,
  Int = 2,
  Long = 3,
  Float = 4,
  Double = 5,
  Point10 = 6,
  GpsTime11 = 7,
  Rgb12 = 8,
  WavePacket13 = 9,
  Point14 = 10,
  Rgb14 = 11,
  RgbNir14 = 12,
  WavePacket14 = 13,
  Byte14 = 14,
};

struct Item {
  ItemType type;
  std::uint16_t size;
  std::uint16_t version;
};

/// How a chunk's points are laid out.
enum class Layout { PointWise, Layered };

/// Decodes whole chunks; one instance serves one thread at a time.
class ChunkDecoder {
 public:
  virtual ~ChunkDecoder() = default;
  /// Decodes `points` records from one chunk's bytes into `out` (resized to points x record
  /// length). Fails with a one-line reason when the data is damaged or truncated.
  virtual std::expected<void, std::string> decode(const std::uint8_t* data, std::size_t size, std::uint64_t points,
                                                  std::vector<std::uint8_t>& out) = 0;
};

/// Checks an item list against the layout and record length; answers a decoder factory's
/// verdict without building anything.
std::expected<void, std::string> check_items(Layout layout, const std::vector<Item>& items,
                                             std::uint16_t record_length);

/// A fresh decoder for chunks of this item list (the list must have passed check_items).
std::unique_ptr<ChunkDecoder> make_chunk_decoder(Layout layout, const std::vector<Item>& items,
                                                 std::uint16_t record_length);

}  // namespace ovpc::laz
