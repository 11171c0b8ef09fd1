#pragma once
/// Decoder of LAZ point data (LASzip compression): reads the LASzip VLR and the chunk table,
/// then turns chunks back into the raw LAS point records an uncompressed file would hold.
///
/// Supported: point-wise chunked compression (compressor 2, point formats 0-5: POINT10,
/// GPSTIME11, RGB12, WAVEPACKET13, BYTE at item version 2, or the first release's version 1),
/// the unchunked point-wise variant of the first release (compressor 1, decoded as one chunk),
/// and layered chunked compression (compressor 3, point formats 6-10: POINT14, RGB14, RGBNIR14,
/// WAVEPACKET14, BYTE14 at version 3), with fixed or variable chunk sizes and the chunk table
/// position stored after the header or at the end of the file. A file without a chunk table
/// (its writer was interrupted) is refused with a reason.
///
/// Damaged or truncated input gives a one-line reason; reads are bounded by the file and
/// allocations by what the file's bytes can hold.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ovpc {

struct LazInput {
  std::filesystem::path path;
  std::uint8_t point_format = 0;  ///< the header's point data format (the compression bits may be set)
  std::uint16_t record_length = 0;
  std::uint64_t point_count = 0;
  std::uint64_t point_data_offset = 0;
  /// Payload of the LASzip VLR (user "laszip encoded", record 22204).
  std::vector<std::uint8_t> laszip_vlr;
};

namespace laz {
class ChunkDecoder;
}

class LazDecoder {
 public:
  /// Reads the LASzip VLR and the chunk table; fails with a one-line reason.
  static std::expected<LazDecoder, std::string> open(const LazInput& input);

  std::size_t chunk_count() const { return chunk_points_.size(); }
  /// Points in chunk i (i < chunk_count()).
  std::uint64_t chunk_points(std::size_t i) const { return chunk_points_[i]; }
  /// Index of chunk i's first point in the file's point order.
  std::uint64_t chunk_first_point(std::size_t i) const { return chunk_first_[i]; }
  std::uint64_t point_count() const { return point_count_; }
  std::uint16_t record_length() const { return record_length_; }

  /// Decodes chunk i into raw LAS point records (record_length() bytes each, exactly the bytes
  /// an uncompressed LAS file would hold); `out` is resized to chunk_points(i) records.
  /// Thread-safe: any number of threads may decode chunks of one decoder at once.
  std::expected<void, std::string> decode_chunk(std::size_t i, std::vector<std::uint8_t>& out) const;

  /// The most points any one chunk holds (what decode_chunk may have to hold decoded at once).
  std::uint64_t largest_chunk_points() const;

  /// Decodes one chunk in portions, reading its compressed bytes in windows, so that memory
  /// stays bounded however large the chunk (an unchunked file is a single chunk). One stream
  /// serves one thread at a time; any number of streams may be open at once.
  class ChunkStream {
   public:
    ChunkStream(ChunkStream&&) noexcept;
    ChunkStream& operator=(ChunkStream&&) noexcept;
    ~ChunkStream();
    /// Decodes up to `max_points` further records of the chunk into `out` (resized to the
    /// records decoded) and answers how many; 0 once the chunk is done. After a failure the
    /// stream answers 0.
    std::expected<std::uint64_t, std::string> next(std::uint64_t max_points, std::vector<std::uint8_t>& out);
    /// Records not yet decoded.
    std::uint64_t remaining() const;

   private:
    friend class LazDecoder;
    struct State;
    explicit ChunkStream(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
  };
  /// A stream over chunk i.
  std::expected<ChunkStream, std::string> stream_chunk(std::size_t i) const;

  /// One decoded chunk handed to a sink.
  struct Chunk {
    std::size_t index;          ///< chunk number
    std::uint64_t first_point;  ///< index of its first point in the file
    std::uint64_t points;       ///< number of records
    std::span<const std::uint8_t> records;  ///< points x record_length() bytes, valid during the call
  };
  /// Receives decoded chunks; answers false to stop decoding early.
  using ChunkSink = std::function<bool(const Chunk&)>;

  enum class Order {
    /// The sink runs on the calling thread, chunk after chunk in file order; at most about two
    /// chunks per worker are held decoded at once. The sink need not be thread-safe.
    InOrder,
    /// The sink runs on the worker threads as soon as a chunk is decoded, possibly several at
    /// once and in any order: it must be thread-safe. Fastest when the sink's work is heavy.
    AnyOrder,
  };

  struct ParallelOptions {
    unsigned threads = 0;  ///< worker threads; 0 = every core
    Order order = Order::InOrder;
    std::size_t first_chunk = 0;            ///< decode chunks [first_chunk, first_chunk + chunk_limit)
    std::size_t chunk_limit = SIZE_MAX;
  };

  /// Decodes the chunks on several threads and hands each to `sink`. Returns the first decoding
  /// failure (naming the chunk); a sink that answers false stops the work, which is not a failure;
  /// a sink that throws stops it too and fails the call.
  std::expected<void, std::string> decode_all(const ChunkSink& sink, const ParallelOptions& options) const;
  std::expected<void, std::string> decode_all(const ChunkSink& sink) const { return decode_all(sink, ParallelOptions{}); }

 private:
  struct File;
  struct Format;
  LazDecoder() = default;

  std::shared_ptr<const File> file_;
  std::shared_ptr<const Format> format_;  // layout and item list
  std::uint16_t record_length_ = 0;
  std::uint64_t point_count_ = 0;
  std::vector<std::uint64_t> chunk_starts_;  // byte offsets, chunk_count() + 1 entries
  std::vector<std::uint64_t> chunk_points_;
  std::vector<std::uint64_t> chunk_first_;
};

}  // namespace ovpc
