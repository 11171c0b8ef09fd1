/*
 * Pins the PMTiles building blocks to exact bytes and numbers, then checks that what is written
 * reads back. The tests go from the bottom up: tile ids, varints, one directory, the header, gzip
 * members, and last the root and leaf directories that use the directory and gzip layers together.
 * For the large directories, a generated entry source feeds the builder and an in-memory sink
 * collects the leaves. The random generators have fixed seeds, so a failure repeats on the next
 * run.
 */
#include "format.h"

#include <gtest/gtest.h>

#include <random>

namespace ov::pmtiles {
namespace {

TEST(TileId, MatchesTheFormatsTable) {
  struct Case {
    uint8_t z;
    uint32_t x, y;
    uint64_t id;
  };
  // Ids count through whole zooms: zoom 0 takes id 0, zoom 1 takes 1 to 4 and zoom 2 starts at 5.
  // Within zoom 1 the curve visits (0,0), (0,1), (1,1), (1,0), so y changes before x.
  for (const Case& c : {Case{0, 0, 0, 0}, Case{1, 0, 0, 1}, Case{1, 0, 1, 2}, Case{1, 1, 1, 3}, Case{1, 1, 0, 4},
                        Case{2, 0, 0, 5}, Case{12, 3423, 1763, 19078479}}) {
    EXPECT_EQ(zxy_to_tile_id(c.z, c.x, c.y), c.id) << int(c.z) << "/" << c.x << "/" << c.y;
    EXPECT_EQ(tile_id_to_zxy(c.id), (TileXYZ{c.z, c.x, c.y})) << c.id;
  }
}

TEST(TileId, RoundTripsAtEveryZoomAndOrdersZoomsFirst) {
  std::mt19937_64 rng(7);
  for (uint8_t z = 0; z <= max_zoom_level; ++z) {
    const uint64_t n = uint64_t{1} << z;
    const uint64_t first = zxy_to_tile_id(z, 0, 0);
    for (int i = 0; i < 200; ++i) {
      auto x = static_cast<uint32_t>(rng() % n), y = static_cast<uint32_t>(rng() % n);
      uint64_t id = zxy_to_tile_id(z, x, y);
      ASSERT_EQ(tile_id_to_zxy(id), (TileXYZ{z, x, y}));
      ASSERT_GE(id, first);
      // Zoom z has n * n tiles, so its ids fill the range from first up to first + n * n. At zoom
      // 31 that product is 2^62, which still fits 64 bits.
      ASSERT_LT(id, first + n * n);
    }
  }
  // The last tile of zoom 31 is the largest id.
  const uint32_t last = 0x7fffffff;
  // The curve ends in the corner with the largest x and y 0, just as 1/1/0 has the last id of zoom
  // 1.
  EXPECT_EQ(tile_id_to_zxy(zxy_to_tile_id(31, last, 0)).z, 31);
}

TEST(TileId, WalksAZoomContinuously) {
  // Consecutive ids on the Hilbert curve are neighbouring tiles.
  for (uint64_t id = zxy_to_tile_id(5, 0, 0); id + 1 < zxy_to_tile_id(6, 0, 0); ++id) {
    // The loop stops at the last pair inside zoom 5, since the step into zoom 6 need not join
    // neighbours. The coordinates are widened to signed values before subtracting, because an
    // unsigned difference of 3 - 4 would wrap.
    auto a = tile_id_to_zxy(id), b = tile_id_to_zxy(id + 1);
    ASSERT_EQ(std::abs(int64_t(a.x) - int64_t(b.x)) + std::abs(int64_t(a.y) - int64_t(b.y)), 1) << id;
  }
}

TEST(Varint, RoundTripsEdgeValues) {
  // A varint byte carries seven bits, so 127 and 16383 are the largest values of one and two bytes
  // and 128 and 16384 the first that need another. The largest 64-bit value takes ten bytes.
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{127}, uint64_t{128}, uint64_t{16383}, uint64_t{16384},
                     uint64_t{1} << 35, ~uint64_t{0}}) {
    std::string s;
    append_varint(s, v);
    std::size_t pos = 0;
    auto back = read_varint(s, pos);
    ASSERT_TRUE(back) << v;
    EXPECT_EQ(*back, v);
    EXPECT_EQ(pos, s.size());
  }
  // 300 is 2 * 128 + 44: the low group comes first as 44 with the continuation bit, 0xac, then 2.
  EXPECT_EQ([] { std::string s; append_varint(s, 300); return s; }(), std::string("\xac\x02"));
  std::size_t pos = 0;
  // Both bytes promise another one, and the input ends.
  EXPECT_FALSE(read_varint(std::string("\x80\x80"), pos));
  pos = 0;
  // Eleven continuing bytes are more than a 64-bit value can take.
  EXPECT_FALSE(read_varint(std::string(11, '\xff'), pos));
}

TEST(Directory, EncodesColumnsWithDeltaIdsAndZeroedContiguousOffsets) {
  // The fields are id, offset, length and run length. The second entry starts at 10, where the
  // first ends, so its offset is stored as 0; the third would have to start at 30 for that, and
  // its offset 5 is stored as 6.
  std::vector<Entry> e = {{5, 0, 10, 1}, {6, 10, 20, 3}, {20, 5, 10, 1}};
  std::string s = serialize_directory(e);
  // count 3 | ids 5,1,14 | runs 1,3,1 | lengths 10,20,10 | offsets 0+1, 0 (contiguous), 5+1
  EXPECT_EQ(s, std::string("\x03\x05\x01\x0e\x01\x03\x01\x0a\x14\x0a\x01\x00\x06", 13));
  auto back = parse_directory(s);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  // A directory must use up its input exactly: one byte short and one byte over are both refused.
  EXPECT_FALSE(parse_directory(s.substr(0, s.size() - 1)));
  EXPECT_FALSE(parse_directory(s + "x"));
}

TEST(Header, RoundTripsEveryField) {
  Header h;
  h.root_offset = 127;
  h.root_length = 1000;
  h.metadata_offset = 1127;
  h.metadata_length = 55;
  h.leaf_offset = 1182;
  // This length and the data offset below need more than 32 bits, so a field cut to 32 bits would
  // show.
  h.leaf_length = 0x1'0000'0001;
  h.data_offset = 0x1'0000'1000;
  h.data_length = 12345678901234;
  h.addressed_tiles = 10;
  h.tile_entries = 9;
  h.tile_contents = 8;
  h.clustered = true;
  h.tile_compression = Compression::gzip;
  h.tile_type = TileType::webp;
  h.min_zoom = 2;
  h.max_zoom = 14;
  h.min_lon_e7 = to_e7(-180);
  h.min_lat_e7 = to_e7(-85.0511);
  h.max_lon_e7 = to_e7(179.9999999);
  h.max_lat_e7 = to_e7(85.0511);
  h.center_zoom = 3;
  h.center_lon_e7 = to_e7(-75.9375);
  h.center_lat_e7 = to_e7(38.788894);
  auto bytes = serialize_header(h);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 8), std::string("PMTiles\x03", 8));
  // Fixed positions are checked as well, since a field written and read at the same wrong place
  // would still survive a round trip.
  EXPECT_EQ(bytes[99], 4);
  EXPECT_EQ(bytes[97], 2);
  auto back = parse_header(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(serialize_header(*back), bytes);
  EXPECT_EQ(back->min_lon_e7, -1800000000);
  EXPECT_EQ(back->center_lat_e7, 387888940);
  // A value outside the 32-bit range is clamped: 1e10 degrees would be 1e17 in these units.
  EXPECT_EQ(to_e7(1e10), INT32_MAX);
}

TEST(Gzip, RoundTripsAndRejectsDamage) {
  std::string data(100000, 'a');
  // Every seventh byte varies, starting with a zero byte, so the data is not one long run and
  // embedded zeros must survive.
  for (std::size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>(i);
  std::string z = gzip_compress(data);
  EXPECT_EQ(z.substr(0, 2), "\x1f\x8b");
  auto back = gzip_decompress(z);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
  EXPECT_FALSE(gzip_decompress(z.substr(0, z.size() / 2)));
  EXPECT_FALSE(gzip_decompress("not gzip"));
}

TEST(Gzip, PaddedMembersHaveTheExactSizeAndReadBack) {
  std::string data;
  for (int i = 0; i < 3000; ++i) append_varint(data, static_cast<uint64_t>(i) * 7919 % 100000);
  // Six bytes more than a plain member: the extra field's length and one subfield header.
  const std::size_t plain = gzip_compress(data).size();
  // At plain + 6 the padding itself is empty; at plain + 1001 it is 995 bytes. The extra field has
  // a 16-bit length, which 60000 stays under and 70000 exceeds.
  for (std::size_t total : {plain + 6, plain + 1001, plain + 60000}) {
    std::string z = gzip_padded(data, total);
    ASSERT_EQ(z.size(), total);
    auto back = gzip_decompress(z);
    ASSERT_TRUE(back) << total;
    EXPECT_EQ(*back, data);
  }
  EXPECT_TRUE(gzip_padded(data, plain + 5).empty());  // does not fit
  EXPECT_TRUE(gzip_padded(data, plain + 70000).empty());  // more padding than the field holds
}

// Flattens the root and its leaves into one list in file order. A run length of 0 marks a root
// entry that points to a leaf, with its offset counted from the start of the leaves.
std::vector<Entry> walk(const Directories& d) {
  std::vector<Entry> out;
  auto root = parse_directory(*gzip_decompress(d.root));
  EXPECT_TRUE(root);
  for (const auto& e : *root) {
    if (e.run_length > 0) {
      out.push_back(e);
      continue;
    }
    auto leaf = parse_directory(*gzip_decompress(std::string_view(d.leaves).substr(e.offset, e.length)));
    EXPECT_TRUE(leaf);
    // The pointer carries the first id of its leaf, which is what lets a lookup choose a leaf from
    // the root alone.
    EXPECT_EQ(leaf->front().tile_id, e.tile_id);
    for (const auto& l : *leaf) {
      EXPECT_GT(l.run_length, 0u);
      out.push_back(l);
    }
  }
  return out;
}

TEST(Directories, StayInTheRootWhenTheyFit) {
  std::vector<Entry> e;
  for (uint64_t i = 0; i < 100; ++i) e.push_back({i * 2, i * 50, 50, 1});
  auto d = build_directories(e);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->leaves.empty());
  EXPECT_EQ(d->leaf_count, 0u);
  EXPECT_EQ(walk(*d), e);
}

TEST(Directories, SplitIntoLeavesWithARootWithinTheFirst16KiB) {
  // Irregular ids and lengths so that the directory does not compress away.
  std::mt19937_64 rng(3);
  std::vector<Entry> e;
  uint64_t id = 0, off = 0;
  for (int i = 0; i < 300000; ++i) {
    // The step is at least 1, so ids rise strictly.
    id += 1 + rng() % 1000;
    auto len = static_cast<uint32_t>(1 + rng() % 100000);
    e.push_back({id, off, len, static_cast<uint32_t>(1 + rng() % 3)});
    off += len;
  }
  auto d = build_directories(e);
  ASSERT_TRUE(d);
  EXPECT_GT(d->leaf_count, 1u);
  EXPECT_LE(header_size + d->root.size(), root_limit);
  EXPECT_EQ(walk(*d), e);
  EXPECT_FALSE(build_directories({}));
}

// Entries made from their position, so that directories of any size need no memory.
class MadeEntries final : public EntryReader {
 public:
  explicit MadeEntries(uint64_t count) : count_(count) {}
  uint64_t size() const override { return count_; }
  // Values depend on the position alone and no state changes, so several threads can read at once.
  std::expected<void, std::string> read(uint64_t first, std::span<Entry> out) const override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = at(first + i);
    return {};
  }
  // Irregular ids and lengths, so that the directories (the root too) do not compress away.
  static Entry at(uint64_t i) {
    // With i + 1 the first entry does not start from a product of zero.
    uint64_t mix = (i + 1) * 0x9E3779B97F4A7C15ull;
    mix = (mix ^ (mix >> 30)) * 0xBF58476D1CE4E5B9ull;
    mix = (mix ^ (mix >> 27)) * 0x94D049BB133111EBull;
    mix ^= mix >> 31;
    // The added part of the id is below 2^20, so ids stay in order. An entry ends at most 60999
    // bytes after i * 70000, before the next begins, so no offset is stored as contiguous.
    return {(i << 20) + (mix >> 44), i * 70000 + (mix >> 40) % 1000, static_cast<uint32_t>(1 + (mix >> 20) % 60000),
            static_cast<uint32_t>(1 + (mix >> 59) % 3)};
  }

 private:
  uint64_t count_;
};

// Keeps the leaves in the order written. A restart drops them, because the builder begins again
// with larger leaves; the first pass counts as a restart too.
class CollectedLeaves final : public LeafSink {
 public:
  std::expected<void, std::string> write(std::string_view leaf) override {
    bytes += leaf;
    return {};
  }
  std::expected<void, std::string> restart() override {
    bytes.clear();
    ++restarts;
    return {};
  }
  std::string bytes;
  int restarts = 0;
};

// Leaves compressed on one thread or several are the same bytes, and the same as those of
// the directories built from entries in memory, also when the leaves must grow.
TEST(Directories, AreTheSameBytesOnAnyNumberOfThreads) {
  // 200000 entries make 49 leaves of 4096. Their root fits in 16249 bytes but not in 120, so the
  // second budget forces growth.
  for (std::size_t budget : {std::size_t{16249}, std::size_t{120}}) {
    SCOPED_TRACE(budget);
    MadeEntries made(200000);
    std::vector<Entry> all(200000);
    ASSERT_TRUE(made.read(0, all));
    auto in_memory = build_directories(all, 4096, budget);
    ASSERT_TRUE(in_memory);
    for (unsigned threads : {1u, 3u, 8u}) {
      CollectedLeaves leaves;
      auto d = build_directories(made, leaves, 4096, budget, threads);
      ASSERT_TRUE(d) << d.error();
      EXPECT_TRUE(d->root == in_memory->root) << threads;
      EXPECT_TRUE(leaves.bytes == in_memory->leaves) << threads;
      EXPECT_EQ(d->leaves_length, leaves.bytes.size());
      EXPECT_EQ(d->leaf_count, in_memory->leaf_count);
      EXPECT_EQ(leaves.restarts > 1, budget < 1000) << "leaves grew " << leaves.restarts - 1 << " times";
    }
  }
}

// So many entries that leaves of 4096 make a root larger than the first 16 KiB: the leaves
// double until it fits, and every entry is found where it belongs.
TEST(Directories, GrowLeavesUntilTheRootFits) {
  // Leaves of 4096 would need 4151 root entries; leaves of 8192 need 2076, the last holding 1600.
  const uint64_t count = 17'000'000;
  MadeEntries made(count);
  CollectedLeaves leaves;
  auto d = build_directories(made, leaves, 4096, root_limit - header_size, 8);
  ASSERT_TRUE(d) << d.error();
  EXPECT_LE(d->root.size(), root_limit - header_size);
  EXPECT_EQ(leaves.restarts, 2);  // 4096 entries a leaf did not do, 8192 did
  auto root = parse_directory(*gzip_decompress(d->root));
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), d->leaf_count);
  ASSERT_EQ(root->size(), (count + 8191) / 8192);
  for (std::size_t k : {std::size_t{0}, root->size() / 2, root->size() - 1}) {
    const Entry& leaf_entry = (*root)[k];
    EXPECT_EQ(leaf_entry.run_length, 0u);
    auto leaf = parse_directory(*gzip_decompress(std::string_view(leaves.bytes).substr(leaf_entry.offset, leaf_entry.length)));
    ASSERT_TRUE(leaf);
    ASSERT_EQ(leaf->size(), std::min<uint64_t>(8192, count - k * 8192));
    for (std::size_t i = 0; i < leaf->size(); ++i) ASSERT_EQ((*leaf)[i], MadeEntries::at(k * 8192 + i)) << k << " " << i;
  }
}

}  // namespace
}  // namespace ov::pmtiles
