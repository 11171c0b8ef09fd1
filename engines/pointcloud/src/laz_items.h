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

#include "laz_arith.h"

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

/// Random access to one chunk's compressed bytes (in memory, or read from the file on demand).
class ChunkBytes {
 public:
  virtual ~ChunkBytes() = default;
  virtual std::size_t size() const = 0;
  /// Copies `n` bytes at `offset` (the range lies within size()).
  virtual std::expected<void, std::string> read(std::size_t offset, std::size_t n, std::uint8_t* dst) = 0;
  /// A byte source over [offset, offset + n) (within size()), valid while this object lives.
  virtual ByteSource source(std::size_t offset, std::size_t n) = 0;
  /// A read failure met while feeding the sources, or empty.
  virtual std::string failure() const { return {}; }
};

/// Decodes the points of one chunk after the other; one instance per chunk and thread.
class ChunkDecoder {
 public:
  virtual ~ChunkDecoder() = default;
  /// Starts a chunk of `points` (> 0) records and writes the first one to `first`.
  virtual std::expected<void, std::string> begin(ChunkBytes& bytes, std::uint64_t points, std::uint8_t* first) = 0;
  /// Decodes the next `n` records into `out` (n x record length bytes). Fails with a one-line
  /// reason when the data runs out early (damaged or truncated).
  virtual std::expected<void, std::string> next(std::uint8_t* out, std::uint64_t n) = 0;
};

/// Decodes a whole chunk of `points` records into `out` (resized to points x record length),
/// growing `out` only as the data proves to hold the points.
std::expected<void, std::string> decode_chunk(ChunkDecoder& dec, ChunkBytes& bytes, std::uint64_t points,
                                              std::uint16_t record_length, std::vector<std::uint8_t>& out);

/// Chunk bytes held in memory.
class MemoryChunk final : public ChunkBytes {
 public:
  MemoryChunk(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t size() const override { return size_; }
  std::expected<void, std::string> read(std::size_t offset, std::size_t n, std::uint8_t* dst) override;
  ByteSource source(std::size_t offset, std::size_t n) override { return ByteSource(data_ + offset, n); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

/// Checks an item list against the layout and record length; answers a decoder factory's
/// verdict without building anything.
std::expected<void, std::string> check_items(Layout layout, const std::vector<Item>& items,
                                             std::uint16_t record_length);

/// A fresh decoder for chunks of this item list (the list must have passed check_items).
std::unique_ptr<ChunkDecoder> make_chunk_decoder(Layout layout, const std::vector<Item>& items,
                                                 std::uint16_t record_length);

}  // namespace ovpc::laz
