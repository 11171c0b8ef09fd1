/*
 * Encodes and decodes the parts of a PMTiles version 3 archive in memory: header, varint
 * directories, Hilbert-curve tile ids and gzip members. On top of these, sorted tile entries
 * become one compressed root directory if that fits its budget. Otherwise they are cut into
 * leaves, compressed on worker threads if asked, and handed to a sink in order, while the root is
 * built from their first ids, offsets and sizes. A root still over budget restarts the sink and
 * doubles the leaf size.
 */
#include "format.h"

#include <zlib.h>

#include <cmath>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace ov::pmtiles {
namespace {

// Shifting fixes the byte order as little-endian on any machine and works at unaligned positions,
// which the header has from byte 102 on. The value 0x0102 is stored as 02 01 followed by six
// zeros.
void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_i32(uint8_t* p, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
int32_t get_i32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return static_cast<int32_t>(v);
}

// The Hilbert curve's quadrant rotation: positions in the lower quadrants are mirrored or
// transposed so that every sub-square is walked in the same pattern.
void rotate(uint64_t n, uint64_t& x, uint64_t& y, uint64_t rx, uint64_t ry) {
  // Nothing changes for ry == 1, where the sub-square already has the right orientation. With n =
  // 4, the position (3, 1) in quadrant rx = 1, ry = 0 is mirrored to (0, 2) and then swapped to
  // (2, 0).
  if (ry == 0) {
    if (rx == 1) {
      x = n - 1 - x;
      y = n - 1 - y;
    }
    std::swap(x, y);
  }
}

// Number of tiles in all zooms below z: (4^z - 1) / 3.
uint64_t tiles_below(uint8_t z) { return ((uint64_t{1} << (2 * z)) - 1) / 3; }

}  // namespace

// The byte positions here and in parse_header are one layout written twice, so a change to either
// must be made in both.
std::array<uint8_t, header_size> serialize_header(const Header& h) {
  std::array<uint8_t, header_size> b{};
  std::memcpy(b.data(), "PMTiles", 7);
  b[7] = 3;
  put_u64(&b[8], h.root_offset);
  put_u64(&b[16], h.root_length);
  put_u64(&b[24], h.metadata_offset);
  put_u64(&b[32], h.metadata_length);
  put_u64(&b[40], h.leaf_offset);
  put_u64(&b[48], h.leaf_length);
  put_u64(&b[56], h.data_offset);
  put_u64(&b[64], h.data_length);
  put_u64(&b[72], h.addressed_tiles);
  put_u64(&b[80], h.tile_entries);
  put_u64(&b[88], h.tile_contents);
  b[96] = h.clustered ? 1 : 0;
  b[97] = static_cast<uint8_t>(h.internal_compression);
  b[98] = static_cast<uint8_t>(h.tile_compression);
  b[99] = static_cast<uint8_t>(h.tile_type);
  b[100] = h.min_zoom;
  b[101] = h.max_zoom;
  put_i32(&b[102], h.min_lon_e7);
  put_i32(&b[106], h.min_lat_e7);
  put_i32(&b[110], h.max_lon_e7);
  put_i32(&b[114], h.max_lat_e7);
  b[118] = h.center_zoom;
  put_i32(&b[119], h.center_lon_e7);
  put_i32(&b[123], h.center_lat_e7);
  return b;
}

std::expected<Header, std::string> parse_header(std::span<const uint8_t> b) {
  // This check comes first because all the fixed positions read below lie within header_size
  // bytes.
  if (b.size() < header_size) return std::unexpected("archive shorter than its header");
  if (std::memcmp(b.data(), "PMTiles", 7) != 0) return std::unexpected("not a PMTiles archive");
  if (b[7] != 3) return std::unexpected(fmt::format("unsupported PMTiles version {}", b[7]));
  Header h;
  h.root_offset = get_u64(&b[8]);
  h.root_length = get_u64(&b[16]);
  h.metadata_offset = get_u64(&b[24]);
  h.metadata_length = get_u64(&b[32]);
  h.leaf_offset = get_u64(&b[40]);
  h.leaf_length = get_u64(&b[48]);
  h.data_offset = get_u64(&b[56]);
  h.data_length = get_u64(&b[64]);
  h.addressed_tiles = get_u64(&b[72]);
  h.tile_entries = get_u64(&b[80]);
  h.tile_contents = get_u64(&b[88]);
  h.clustered = b[96] == 1;
  h.internal_compression = static_cast<Compression>(b[97]);
  h.tile_compression = static_cast<Compression>(b[98]);
  h.tile_type = static_cast<TileType>(b[99]);
  h.min_zoom = b[100];
  h.max_zoom = b[101];
  h.min_lon_e7 = get_i32(&b[102]);
  h.min_lat_e7 = get_i32(&b[106]);
  h.max_lon_e7 = get_i32(&b[110]);
  h.max_lat_e7 = get_i32(&b[114]);
  h.center_zoom = b[118];
  h.center_lon_e7 = get_i32(&b[119]);
  h.center_lat_e7 = get_i32(&b[123]);
  return h;
}

int32_t to_e7(double degrees) {
  double v = std::round(degrees * 1e7);
  // The negated comparison also catches NaN, which fails every ordering test; converting NaN or an
  // out-of-range double to int32_t would be undefined. Real longitudes stay clear of the clamps,
  // as 180 degrees gives 1800000000, below 2147483647.
  if (!(v > std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (v >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

// Seven bits go out per byte, lowest first, with the top bit set while more follow: 300 becomes ac
// 02. Zero still takes one byte, which the directory encoding relies on for its four-byte minimum
// per entry.
void append_varint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

std::expected<uint64_t, std::string> read_varint(std::string_view in, std::size_t& pos) {
  uint64_t value = 0;
  // Ten rounds use shifts from 0 to 63, so the shift stays below the width of the 64-bit value.
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos >= in.size()) return std::unexpected("truncated varint");
    auto byte = static_cast<uint8_t>(in[pos++]);
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::unexpected("varint longer than 10 bytes");
}

// Fields are written column by column rather than entry by entry, which puts similar values side
// by side for gzip. Entries must be sorted by id, since the deltas are unsigned and a step
// backwards would wrap to a huge number.
std::string serialize_directory(std::span<const Entry> entries) {
  std::string out;
  out.reserve(entries.size() * 6 + 10);
  append_varint(out, entries.size());
  uint64_t last_id = 0;
  for (const auto& e : entries) {
    append_varint(out, e.tile_id - last_id);
    last_id = e.tile_id;
  }
  for (const auto& e : entries) append_varint(out, e.run_length);
  for (const auto& e : entries) append_varint(out, e.length);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // A 0 says that the blob starts where the previous one ends; other offsets are stored plus one
    // to keep 0 free for that. Blobs at 0 (length 100), 100 (length 50) and again 0 are stored as
    // 1, 0, 1. The first entry has no predecessor and so takes the explicit form.
    if (i > 0 && e.offset == entries[i - 1].offset + entries[i - 1].length)
      append_varint(out, 0);
    else
      append_varint(out, e.offset + 1);
  }
  return out;
}

std::expected<std::vector<Entry>, std::string> parse_directory(std::string_view bytes) {
  std::size_t pos = 0;
  auto count = read_varint(bytes, pos);
  if (!count) return std::unexpected(count.error());
  // Every entry takes at least four bytes; a larger count cannot be honest.
  if (*count > bytes.size() / 4 + 1) return std::unexpected("directory entry count exceeds its size");
  std::vector<Entry> entries(*count);
  uint64_t last_id = 0;
  for (auto& e : entries) {
    auto v = read_varint(bytes, pos);
    if (!v) return std::unexpected(v.error());
    // The running sum undoes the deltas, so ids have to be decoded in order from the first entry.
    last_id += *v;
    e.tile_id = last_id;
  }
  for (auto& e : entries) {
    auto v = read_varint(bytes, pos);
    if (!v) return std::unexpected(v.error());
    e.run_length = static_cast<uint32_t>(*v);
  }
  for (auto& e : entries) {
    auto v = read_varint(bytes, pos);
    if (!v) return std::unexpected(v.error());
    e.length = static_cast<uint32_t>(*v);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto v = read_varint(bytes, pos);
    if (!v) return std::unexpected(v.error());
    if (*v == 0 && i > 0)
      entries[i].offset = entries[i - 1].offset + entries[i - 1].length;
    else
      entries[i].offset = *v - 1;
  }
  if (pos != bytes.size()) return std::unexpected("trailing bytes after directory");
  return entries;
}

// Walks from the largest quadrant down to single tiles, adding the tiles passed on the curve at
// each level. For z = 2, x = 3, y = 0: s = 2 adds 4 * 3 = 12, the rotation gives (3, 0) again, s =
// 1 adds 3, and the 5 tiles of zooms 0 and 1 make the id 20.
uint64_t zxy_to_tile_id(uint8_t z, uint32_t x, uint32_t y) {
  const uint64_t n = uint64_t{1} << z;
  uint64_t tx = x, ty = y, d = 0;
  for (uint64_t s = n / 2; s > 0; s /= 2) {
    uint64_t rx = (tx & s) > 0 ? 1 : 0;
    uint64_t ry = (ty & s) > 0 ? 1 : 0;
    // The expression numbers the quadrants in curve order: (0,0), (0,1), (1,1), (1,0) for (rx, ry)
    // give 0, 1, 2, 3. Each holds s * s tiles.
    d += s * s * ((3 * rx) ^ ry);
    // The full n is used rather than s: mirroring then flips the higher bits too, but later rounds
    // test only lower ones.
    rotate(n, tx, ty, rx, ry);
  }
  return tiles_below(z) + d;
}

TileXYZ tile_id_to_zxy(uint64_t tile_id) {
  // The search stops at zoom 31, because tiles_below(32) would shift a 64-bit value by 64 bits,
  // which is undefined.
  uint8_t z = 0;
  while (z < max_zoom_level && tile_id >= tiles_below(static_cast<uint8_t>(z + 1))) ++z;
  uint64_t t = tile_id - tiles_below(z);
  const uint64_t n = uint64_t{1} << z;
  uint64_t x = 0, y = 0;
  // Runs the encoder's steps backwards, from single tiles up, taking two bits of t per level. Id
  // 20 gives z = 2 and t = 15: s = 1 leads to (1, 0) with t = 3, then s = 2 rotates to (1, 0) and
  // adds 2 to x, giving (3, 0).
  for (uint64_t s = 1; s < n; s *= 2) {
    uint64_t rx = 1 & (t / 2);
    uint64_t ry = 1 & (t ^ rx);
    // Here the size is s, not n, because x and y so far cover only a square of side s.
    rotate(s, x, y, rx, ry);
    x += s * rx;
    y += s * ry;
    t /= 4;
  }
  return {z, static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
}

std::string gzip_compress(std::string_view bytes) {
  z_stream zs{};
  // Adding 16 to the window bits asks zlib for a gzip wrapper instead of its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound leaves room for the whole result, so that a single deflate call with Z_FINISH can
  // complete the stream.
  std::string out(deflateBound(&zs, bytes.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string gzip_padded(std::string_view bytes, std::size_t total) {
  // Raw deflate data between a gzip header with an extra field and the usual trailer.
  z_stream zs{};
  // Negative window bits give bare deflate data, without the header and trailer that are written
  // by hand below.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string deflated(deflateBound(&zs, bytes.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(deflated.data());
  zs.avail_out = static_cast<uInt>(deflated.size());
  deflate(&zs, Z_FINISH);
  deflated.resize(zs.total_out);
  deflateEnd(&zs);
  // 10 header bytes, 2 for the extra field's length, one 4-byte subfield header, trailer 8.
  const std::size_t fixed = 10 + 2 + 4 + 8;
  // The first test must come first, as the unsigned subtraction in the second would wrap if the
  // data did not fit. The second keeps the extra field within its two-byte length, so the result
  // is also empty when too much room would have to be filled.
  if (deflated.size() + fixed > total || total - deflated.size() - 12 - 8 > 65535) return {};
  // For total = 1000 and 300 deflated bytes, xlen is 680 and sublen 676; 10 + 2 + 4 + 676 + 300 +
  // 8 is 1000 again.
  const std::size_t xlen = total - 10 - 2 - 8 - deflated.size();
  const std::size_t sublen = xlen - 4;
  // The length is passed explicitly because the literal contains zero bytes, where a plain C
  // string would end.
  std::string out("\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff", 10);  // FLG.FEXTRA
  out.push_back(static_cast<char>(xlen & 0xff));
  out.push_back(static_cast<char>(xlen >> 8));
  out += "OV";  // subfield id
  out.push_back(static_cast<char>(sublen & 0xff));
  out.push_back(static_cast<char>(sublen >> 8));
  out.append(sublen, '\0');
  out += deflated;
  // The trailer's checksum and size describe the uncompressed bytes, not the deflated ones.
  const auto crc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  const auto size = static_cast<uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(size >> (8 * i)));
  return out;
}

std::expected<std::string, std::string> gzip_decompress(std::string_view bytes) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::unexpected("inflate init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return std::unexpected("invalid gzip data");
    }
    out.append(buf, sizeof buf - zs.avail_out);
    // With the input used up and room left in the buffer, inflate has nothing more to give, so the
    // stream was cut short. A full buffer proves nothing, as more output may be pending, and gets
    // another round.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return std::unexpected("truncated gzip data");
    }
  }
  inflateEnd(&zs);
  return out;
}

namespace {

class SpanEntries final : public EntryReader {
 public:
  explicit SpanEntries(std::span<const Entry> e) : e_(e) {}
  uint64_t size() const override { return e_.size(); }
  std::expected<void, std::string> read(uint64_t first, std::span<Entry> out) const override {
    // Comparing with the remainder avoids first + out.size(), which could overflow.
    if (first > e_.size() || out.size() > e_.size() - first) return std::unexpected("directory entry out of range");
    std::copy_n(e_.begin() + static_cast<std::ptrdiff_t>(first), out.size(), out.begin());
    return {};
  }

 private:
  std::span<const Entry> e_;
};

// Keeps only a reference, so the string must outlive the sink.
class StringLeaves final : public LeafSink {
 public:
  explicit StringLeaves(std::string& out) : out_(out) {}
  std::expected<void, std::string> write(std::string_view leaf) override {
    out_ += leaf;
    return {};
  }
  std::expected<void, std::string> restart() override {
    out_.clear();
    return {};
  }

 private:
  std::string& out_;
};

// One compressed leaf directory.
struct Leaf {
  uint64_t first_id = 0;
  std::string bytes;
  // Marks a ring slot of make_leaves as filled; there it is read and changed under the mutex.
  bool ready = false;
};

// Needs a count of at least 1, since the first entry's id is taken as the leaf's key in the root.
// The caller owns the scratch vector so that its memory is reused from leaf to leaf, one vector
// per thread.
std::expected<Leaf, std::string> make_leaf(const EntryReader& entries, uint64_t first, std::size_t count,
                                           std::vector<Entry>& scratch) {
  scratch.resize(count);
  if (auto r = entries.read(first, scratch); !r) return std::unexpected(r.error());
  Leaf leaf;
  leaf.first_id = scratch.front().tile_id;
  leaf.bytes = gzip_compress(serialize_directory(scratch));
  leaf.ready = true;
  return leaf;
}

// Makes the leaves of `leaf_size` entries in order and hands each to `take`. Workers run at
// most a window of leaves ahead of the one taken next, so memory stays a few leaves.
std::expected<void, std::string> make_leaves(const EntryReader& entries, std::size_t leaf_size, unsigned threads,
                                             const std::function<std::expected<void, std::string>(Leaf&)>& take) {
  const uint64_t total = entries.size();
  // Rounds up, and span_of shortens the last leaf: 10000 entries in leaves of 4096 make 3 leaves,
  // the last with 1808 entries.
  const uint64_t count = (total + leaf_size - 1) / leaf_size;
  auto span_of = [&](uint64_t i) {
    const uint64_t first = i * leaf_size;
    return std::pair{first, static_cast<std::size_t>(std::min<uint64_t>(leaf_size, total - first))};
  };
  if (threads <= 1 || count <= 1) {
    std::vector<Entry> scratch;
    for (uint64_t i = 0; i < count; ++i) {
      auto [first, n] = span_of(i);
      auto leaf = make_leaf(entries, first, n, scratch);
      if (!leaf) return std::unexpected(leaf.error());
      if (auto r = take(*leaf); !r) return r;
    }
    return {};
  }

  const std::size_t window = std::size_t{threads} * 4;
  // Leaf i lives in slot i % window. A worker claims i only once i < taken + window, so leaf i -
  // window has already left that slot and nothing is overwritten.
  std::vector<Leaf> ring(window);
  std::mutex mutex;
  std::condition_variable work_changed, leaf_ready;
  // next is the first leaf not yet claimed by a worker, taken the number moved out of the ring.
  // Both, like stop, error and the slots, are shared under the mutex.
  uint64_t next = 0, taken = 0;
  bool stop = false;
  std::string error;
  auto worker = [&] {
    std::vector<Entry> scratch;
    std::unique_lock lock(mutex);
    for (;;) {
      work_changed.wait(lock, [&] { return stop || next >= count || next < taken + window; });
      if (stop || next >= count) return;
      const uint64_t i = next++;
      // Reading and compressing run unlocked, otherwise the workers would take turns instead of
      // running side by side. This is why EntryReader::read has to allow concurrent calls.
      lock.unlock();
      auto [first, n] = span_of(i);
      auto leaf = make_leaf(entries, first, n, scratch);
      lock.lock();
      if (!leaf) {
        if (error.empty()) error = leaf.error();
        stop = true;
        work_changed.notify_all();
        leaf_ready.notify_all();
        return;
      }
      ring[i % window] = std::move(*leaf);
      leaf_ready.notify_all();
    }
  };
  std::vector<std::thread> pool;
  const unsigned used = static_cast<unsigned>(std::min<uint64_t>(threads, count));
  for (unsigned t = 0; t < used; ++t) pool.emplace_back(worker);
  std::expected<void, std::string> result;
  for (uint64_t i = 0; i < count && result; ++i) {
    Leaf leaf;
    {
      std::unique_lock lock(mutex);
      leaf_ready.wait(lock, [&] { return stop || ring[i % window].ready; });
      // A leaf that is ready is still delivered after a stop; only a missing one ends the loop
      // with the worker's error.
      if (!ring[i % window].ready) {
        result = std::unexpected(error);
        break;
      }
      leaf = std::move(ring[i % window]);
      ring[i % window].ready = false;
      ++taken;
    }
    work_changed.notify_all();
    // Runs on the calling thread, outside the lock and in index order, so the callback needs no
    // locking of its own and a slow sink does not block workers from storing leaves.
    result = take(leaf);
  }
  {
    // Reached on success and failure alike. Workers waiting for room in the window would never
    // wake if take had failed and stop stayed false, and join would hang. The threads must end
    // before this function returns, as they use its local variables.
    std::lock_guard lock(mutex);
    stop = true;
  }
  work_changed.notify_all();
  for (auto& t : pool) t.join();
  return result;
}

}  // namespace

std::expected<RootDirectory, std::string> build_directories(const EntryReader& entries, LeafSink& leaves,
                                                            std::size_t leaf_size, std::size_t root_budget,
                                                            unsigned threads) {
  const uint64_t total = entries.size();
  if (total == 0) return std::unexpected("no tiles to index");
  RootDirectory d;
  // Everything in the root when it fits. A directory rarely compresses by more than 64 to 1,
  // so a larger one goes straight to leaves instead of being compressed in vain; as every
  // entry takes at least four bytes, a count beyond that is not even read.
  if (total <= root_budget * 16) {
    // With the default budget of 16384 - 127 = 16257 bytes this reads at most 260112 entries,
    // which at four bytes each come to 1040448, the raw size limit tested below.
    std::vector<Entry> all(static_cast<std::size_t>(total));
    if (auto r = entries.read(0, all); !r) return std::unexpected(r.error());
    if (std::string raw = serialize_directory(all); raw.size() <= root_budget * 64) {
      d.root = gzip_compress(raw);
      if (d.root.size() <= root_budget) {
        d.root_raw = std::move(raw);
        return d;
      }
    }
  }

  // A minimum of 1 keeps make_leaves from dividing by zero and lets the doubling make progress.
  // The bound allows a size that holds all entries in one leaf: 10000 entries from 4096 on are
  // tried with 4096, 8192 and 16384.
  for (leaf_size = std::max<std::size_t>(leaf_size, 1); leaf_size < total * 2; leaf_size *= 2) {
    // Also called before the first attempt, because the offsets counted from 0 below assume an
    // empty sink.
    if (auto r = leaves.restart(); !r) return std::unexpected(r.error());
    std::vector<Entry> root_entries;
    uint64_t length = 0;
    auto made = make_leaves(entries, leaf_size, threads, [&](Leaf& leaf) -> std::expected<void, std::string> {
      // A run length of 0 marks the entry as pointing to a leaf. As the leaves lie back to back,
      // each offset after the first is encoded as a single 0 byte, which helps keep the root
      // small.
      root_entries.push_back({leaf.first_id, length, static_cast<uint32_t>(leaf.bytes.size()), 0});
      length += leaf.bytes.size();
      return leaves.write(leaf.bytes);
    });
    if (!made) return std::unexpected(made.error());
    d.root_raw = serialize_directory(root_entries);
    d.root = gzip_compress(d.root_raw);
    d.leaf_count = root_entries.size();
    d.leaves_length = length;
    if (d.root.size() <= root_budget) return d;
  }
  return std::unexpected("tile index too large for one level of leaf directories");
}

std::expected<Directories, std::string> build_directories(std::span<const Entry> entries, std::size_t leaf_size,
                                                          std::size_t root_budget) {
  Directories d;
  SpanEntries source(entries);
  // The sink appends directly to d.leaves, which therefore stays empty, with a leaf_count of 0,
  // when the root alone is enough.
  StringLeaves sink(d.leaves);
  auto root = build_directories(source, sink, leaf_size, root_budget, 1);
  if (!root) return std::unexpected(root.error());
  d.root = std::move(root->root);
  d.root_raw = std::move(root->root_raw);
  d.leaf_count = root->leaf_count;
  return d;
}

}  // namespace ov::pmtiles
