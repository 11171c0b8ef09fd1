#pragma once
/// The PMTiles version 3 archive format: the 127-byte header, directories, tile ids and the
/// gzip used for internal compression. Plain encoders and decoders, no file access.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov::pmtiles {

/// Compression of tiles or of the directories and metadata, as the header stores it.
enum class Compression : uint8_t { unknown = 0, none = 1, gzip = 2, brotli = 3, zstd = 4 };

/// What the tiles are, as the header stores it.
enum class TileType : uint8_t { unknown = 0, mvt = 1, png = 2, jpeg = 3, webp = 4, avif = 5 };

/// Size of the fixed header at the start of every archive.
inline constexpr std::size_t header_size = 127;
/// The header and the root directory together must fit in this many first bytes.
inline constexpr std::size_t root_limit = 16384;
/// Deepest zoom whose tile ids fit the format's 64-bit ids.
inline constexpr int max_zoom_level = 31;

/// The archive header. Positions are degrees times 10,000,000.
struct Header {
  uint64_t root_offset = 0;
  uint64_t root_length = 0;
  uint64_t metadata_offset = 0;
  uint64_t metadata_length = 0;
  uint64_t leaf_offset = 0;
  uint64_t leaf_length = 0;
  uint64_t data_offset = 0;
  uint64_t data_length = 0;
  uint64_t addressed_tiles = 0;
  uint64_t tile_entries = 0;
  uint64_t tile_contents = 0;
  bool clustered = false;
  Compression internal_compression = Compression::gzip;
  Compression tile_compression = Compression::none;
  TileType tile_type = TileType::unknown;
  uint8_t min_zoom = 0;
  uint8_t max_zoom = 0;
  int32_t min_lon_e7 = 0;
  int32_t min_lat_e7 = 0;
  int32_t max_lon_e7 = 0;
  int32_t max_lat_e7 = 0;
  uint8_t center_zoom = 0;
  int32_t center_lon_e7 = 0;
  int32_t center_lat_e7 = 0;
};

/// The header's 127 bytes, little-endian, magic "PMTiles" and version 3.
std::array<uint8_t, header_size> serialize_header(const Header& h);

/// Reads a header from the first bytes of an archive.
std::expected<Header, std::string> parse_header(std::span<const uint8_t> bytes);

/// Degrees as the header's fixed-point integer (rounded, clamped to the 32-bit range).
int32_t to_e7(double degrees);

/// One directory entry: a run of tiles sharing one blob (run_length > 0) or a leaf directory
/// (run_length == 0). Offsets are relative to the tile data or leaf section.
struct Entry {
  uint64_t tile_id = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t run_length = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

/// Appends an unsigned little-endian base-128 varint.
void append_varint(std::string& out, uint64_t value);

/// Reads a varint at pos, advancing it; fails on truncation or more than 10 bytes.
std::expected<uint64_t, std::string> read_varint(std::string_view in, std::size_t& pos);

/// The uncompressed encoding of a directory: count, delta ids, run lengths, lengths, offsets.
std::string serialize_directory(std::span<const Entry> entries);

/// Decodes an uncompressed directory.
std::expected<std::vector<Entry>, std::string> parse_directory(std::string_view bytes);

/// The tile id of z/x/y (y counted from the top): tiles of lower zooms first, then the
/// position along the zoom's Hilbert curve. Requires z <= 31 and x, y < 2^z.
uint64_t zxy_to_tile_id(uint8_t z, uint32_t x, uint32_t y);

/// A tile's zoom, column and row (from the top).
struct TileXYZ {
  uint8_t z = 0;
  uint32_t x = 0;
  uint32_t y = 0;
  friend bool operator==(const TileXYZ&, const TileXYZ&) = default;
};

/// The inverse of zxy_to_tile_id.
TileXYZ tile_id_to_zxy(uint64_t tile_id);

/// Compresses bytes into one gzip member.
std::string gzip_compress(std::string_view bytes);

/// One gzip member of exactly `total` bytes: the compressed data, with the gzip header's
/// optional extra field taking up the room left. Empty when the data does not fit.
std::string gzip_padded(std::string_view bytes, std::size_t total);

/// Decompresses a gzip member.
std::expected<std::string, std::string> gzip_decompress(std::string_view bytes);

/// The compressed root directory and the concatenated compressed leaf directories.
struct Directories {
  std::string root;
  std::string root_raw;  // the root before compression
  std::string leaves;
  std::size_t leaf_count = 0;
};

/// Builds the directories for tile entries sorted by id: everything in the root when it fits
/// in the first 16 KiB with the header (`root_budget` compressed bytes), otherwise one level
/// of leaves of `leaf_size` entries or more (grown until the root fits).
std::expected<Directories, std::string> build_directories(std::span<const Entry> entries,
                                                          std::size_t leaf_size = 4096,
                                                          std::size_t root_budget = root_limit - header_size);

/// Tile entries sorted by id, read by position (from memory or a file); `read` may be called
/// from several threads at once.
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  virtual uint64_t size() const = 0;
  /// Fills `out` with the entries from position `first` on.
  virtual std::expected<void, std::string> read(uint64_t first, std::span<Entry> out) const = 0;
};

/// Where leaf directories go, in order, as they are made. `restart` drops everything written
/// so far (the leaves are made again with a larger size).
class LeafSink {
 public:
  virtual ~LeafSink() = default;
  virtual std::expected<void, std::string> write(std::string_view leaf) = 0;
  virtual std::expected<void, std::string> restart() = 0;
};

/// The root directory of `build_directories` when the leaves went to a sink.
struct RootDirectory {
  std::string root;
  std::string root_raw;
  uint64_t leaves_length = 0;  // bytes written to the sink, all leaves
  std::size_t leaf_count = 0;
};

/// The same directories for entries of any number: the root alone is tried only when the
/// entries could fit in it, and the leaves, compressed on `threads` threads (the bytes do not
/// depend on their number), go straight to `leaves`. Only the root's entries stay in memory.
std::expected<RootDirectory, std::string> build_directories(const EntryReader& entries, LeafSink& leaves,
                                                            std::size_t leaf_size, std::size_t root_budget,
                                                            unsigned threads);

}  // namespace ov::pmtiles
