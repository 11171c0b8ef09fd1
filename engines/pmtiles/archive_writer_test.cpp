#include "archive_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "support/support.h"
#include "testing/archive_reader.h"
#include "testing/mbtiles_fixture.h"

namespace ov::pmtiles {
namespace {

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Tiles handed over as borrowed bytes, written in groups, mixed with copied ones, make the
// same archive as tiles all copied: repeated contents are found wherever the first copy
// is (written, in the copy buffer, or still borrowed in the same group).
TEST(ArchiveWriter, BorrowedTilesMakeTheSameArchiveAsCopiedOnes) {
  ov::testing::ScratchDir dir;
  std::vector<std::string> tiles;
  for (int i = 0; i < 3000; ++i) {
    const uint64_t mix = uint64_t(i) * 0x9E3779B97F4A7C15ull >> 40;
    tiles.push_back(mix % 4 == 0 ? testing::fake_png(mix % 3, 200) : testing::fake_png(i, 16 + mix % 4000));
  }
  tiles[1500] = testing::fake_png(5, 9u << 20);  // larger than the copy buffer
  tiles[2999] = tiles[1500];

  auto copied = ArchiveWriter::create(dir / "copied.pmtiles");
  auto mixed = ArchiveWriter::create(dir / "mixed.pmtiles");
  ASSERT_TRUE(copied && mixed);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    ASSERT_TRUE((*copied)->add(i, tiles[i]));
    // Groups of 7 borrowed tiles, every fifth group copied instead.
    const std::size_t group = i / 7;
    auto added = group % 5 == 4 ? (*mixed)->add(i, tiles[i]) : (*mixed)->add_borrowed(i, tiles[i], content_hash(tiles[i]));
    ASSERT_TRUE(added) << added.error();
    if (i % 7 == 6) {
      ASSERT_TRUE((*mixed)->write_borrowed());
    }
  }
  (*mixed)->reserve(64u << 20);
  Header header;
  header.tile_type = TileType::png;
  auto a = (*copied)->finish(header, "{}");
  auto b = (*mixed)->finish(header, "{}");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->tile_contents, b->tile_contents);
  EXPECT_LT(a->tile_contents, tiles.size() - 500);
  // Room reserved beyond what the data took is given back.
  EXPECT_EQ(std::filesystem::file_size(dir / "mixed.pmtiles"), b->file_size);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "mixed.pmtiles").c_str(), &st), 0);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, b->file_size + (1u << 20));
  EXPECT_TRUE(file_bytes(dir / "copied.pmtiles") == file_bytes(dir / "mixed.pmtiles"));
  auto read = testing::read_archive(dir / "mixed.pmtiles");
  for (std::size_t i = 0; i < tiles.size(); ++i) ASSERT_EQ(read.tiles.at(i), tiles[i]) << i;
}

// A tileset as real ones are: one content very often (ocean), a few often (blank land),
// contents that come back once after a long gap, and the rest all different.
struct Tileset {
  std::vector<std::pair<uint64_t, std::string>> adds;  // in the order given to the writer
  std::map<uint64_t, std::string> expected;            // what the archive must answer
  std::string ocean;
  std::size_t distinct = 0;
  std::size_t late_repeats = 0;  // contents seen once, then again after many others
};

enum class Order { ordered, shuffled, shuffled_with_rewrites, ordered_then_rewrites };

Tileset make_tileset(std::size_t count, Order order) {
  Tileset t;
  t.ocean = testing::fake_png(1, 120);
  std::vector<std::string> land = {testing::fake_png(2, 90), testing::fake_png(3, 95), testing::fake_png(4, 99)};
  std::vector<std::string> content(count);
  std::vector<char> unique(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const uint64_t mix = uint64_t(i) * 0x9E3779B97F4A7C15ull >> 40;
    if (i < 2 || mix % 4 == 0) {
      content[i] = t.ocean;
    } else if (mix % 8 == 1) {
      content[i] = land[mix % 3];
    } else if (i >= 3000 && i % 97 == 0 && unique[i - 2500]) {
      content[i] = content[i - 2500];
      unique[i - 2500] = 0;
      ++t.late_repeats;
    } else {
      content[i] = testing::fake_png(1000 + i, 20 + mix % 300);
      unique[i] = 1;
    }
  }
  // Sparse ids (gaps and neighbours) so that runs and directory entries vary.
  std::vector<uint64_t> ids(count);
  for (std::size_t i = 0, id = 0; i < count; ++i) ids[i] = id += 1 + (i * 7919 % 5 == 0 ? 3 : 0);
  std::vector<std::size_t> at(count);
  for (std::size_t i = 0; i < count; ++i) at[i] = i;
  if (order == Order::shuffled || order == Order::shuffled_with_rewrites) std::shuffle(at.begin(), at.end(), std::mt19937_64(9));
  for (std::size_t k : at) t.adds.emplace_back(ids[k], content[k]);
  if (order == Order::shuffled_with_rewrites || order == Order::ordered_then_rewrites) {
    // Tiles written again later: the last one counts.
    for (std::size_t k = 0; k < count; k += 301) t.adds.emplace_back(ids[k], testing::fake_png(500000 + k, 77));
    t.adds.emplace_back(ids[5], t.ocean);
  }
  for (const auto& [id, bytes] : t.adds) t.expected[id] = bytes;
  std::set<std::string> distinct;
  for (const auto& [id, bytes] : t.expected) distinct.insert(bytes);
  t.distinct = distinct.size();
  return t;
}

struct Written {
  ArchiveSummary summary;
  std::string bytes;
};

Written write_tileset(const std::filesystem::path& path, const Tileset& t, const ArchiveWriter::Options& options) {
  auto w = ArchiveWriter::create(path, options);
  EXPECT_TRUE(w) << w.error();
  if (!w) return {};
  for (const auto& [id, bytes] : t.adds) {
    auto r = (*w)->add(id, bytes);
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
  }
  Header header;
  header.tile_type = TileType::png;
  auto s = (*w)->finish(header, R"({"name":"t"})");
  EXPECT_TRUE(s) << s.error();
  if (!s) return {};
  return {*s, file_bytes(path)};
}

// Archives of tiles in order and out of order, with a table that remembers few contents and
// sorting that spills into many runs and merge passes: every tile reads back as it was
// added (the last of a rewritten id), and the contents that recur all the time stay shared.
TEST(ArchiveWriter, EveryOrderAndLimitReadsBackTileForTile) {
  struct Case {
    const char* name;
    Order order;
    std::size_t dedup_capacity;
    std::size_t sort_records;
    bool in_place;
  };
  ov::testing::ScratchDir dir;
  for (const Case& c : {Case{"ordered, in place", Order::ordered, 1u << 19, 1u << 20, true},
                        Case{"ordered, small table", Order::ordered, 16, 1u << 20, true},
                        Case{"ordered, usual layout, small table", Order::ordered, 16, 1u << 20, false},
                        Case{"shuffled", Order::shuffled, 1u << 19, 1u << 20, false},
                        Case{"shuffled, spilled", Order::shuffled, 1u << 19, 100, false},
                        Case{"shuffled, small table, spilled", Order::shuffled, 16, 100, true},
                        Case{"rewrites, small table, spilled", Order::shuffled_with_rewrites, 16, 100, false},
                        Case{"ordered then rewrites, spilled", Order::ordered_then_rewrites, 1u << 19, 100, true}}) {
    SCOPED_TRACE(c.name);
    const Tileset t = make_tileset(20000, c.order);
    ArchiveWriter::Options options;
    options.in_place = c.in_place;
    options.dedup_capacity = c.dedup_capacity;
    options.sort_budget = c.sort_records * 24;
    options.sort_fan_in = 4;
    const auto path = dir / "out.pmtiles";
    const Written w = write_tileset(path, t, options);
    ASSERT_FALSE(w.bytes.empty());

    const auto read = testing::read_archive(path);
    ASSERT_EQ(read.tiles.size(), t.expected.size());
    for (const auto& [id, bytes] : t.expected) ASSERT_EQ(read.tiles.at(id), bytes) << id;
    EXPECT_EQ(read.header.addressed_tiles, t.expected.size());
    EXPECT_EQ(w.summary.replaced_tiles, t.adds.size() - t.expected.size());
    EXPECT_GT(read.leaf_count, 0u);
    EXPECT_EQ(read.header.data_offset == root_limit, c.in_place && c.order == Order::ordered);

    if (c.dedup_capacity > 1000) {
      EXPECT_EQ(read.header.tile_contents, t.distinct);
    } else {
      // Contents seen once were forgotten and stored again when they came back; the ones
      // seen again kept their place.
      EXPECT_GT(read.header.tile_contents, t.distinct + t.late_repeats / 2);
      EXPECT_LE(read.header.tile_contents, t.distinct + t.late_repeats + 16);
      std::set<uint64_t> ocean_at;
      for (const Entry& e : read.entries)
        if (std::string_view(w.bytes).substr(read.header.data_offset + e.offset, e.length) == t.ocean) ocean_at.insert(e.offset);
      EXPECT_EQ(ocean_at.size(), 1u);
    }
    if (c.sort_records < 1000 && c.order != Order::ordered) {
      EXPECT_GT(w.summary.sort_runs, 4u);
      EXPECT_GT(w.summary.sort_merge_passes, 0u);
    } else {
      EXPECT_EQ(w.summary.sort_runs, 0u);
    }
  }
}

// Out of order, the same tiles give the same bytes as in order (the usual layout), however
// the records were sorted.
TEST(ArchiveWriter, TilesOutOfOrderGiveTheBytesOfTilesInOrder) {
  ov::testing::ScratchDir dir;
  ArchiveWriter::Options usual;
  usual.in_place = false;
  const Written ordered = write_tileset(dir / "a.pmtiles", make_tileset(20000, Order::ordered), usual);
  ArchiveWriter::Options spilled = usual;
  spilled.sort_budget = 2400;
  spilled.sort_fan_in = 3;
  for (const auto& options : {usual, spilled}) {
    const Written shuffled = write_tileset(dir / "b.pmtiles", make_tileset(20000, Order::shuffled), options);
    ASSERT_FALSE(ordered.bytes.empty());
    EXPECT_TRUE(ordered.bytes == shuffled.bytes);
  }
}

// An archive without tiles is refused, and a finished one takes no more tiles nor a second
// finish, leaving the written archive as it was.
TEST(ArchiveWriter, RefusesAnEmptyArchiveAndUseAfterFinishing) {
  ov::testing::ScratchDir dir;
  Header header;
  auto empty = ArchiveWriter::create(dir / "empty.pmtiles");
  ASSERT_TRUE(empty);
  auto none = (*empty)->finish(header, "{}");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no tiles to write");
  EXPECT_FALSE(std::filesystem::exists(dir / "empty.pmtiles"));

  auto w = ArchiveWriter::create(dir / "one.pmtiles");
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->add(7, "tile"));
  ASSERT_TRUE((*w)->finish(header, "{}"));
  const std::string written = file_bytes(dir / "one.pmtiles");
  EXPECT_FALSE((*w)->add(8, "more"));
  EXPECT_FALSE((*w)->finish(header, "{}"));
  EXPECT_TRUE(file_bytes(dir / "one.pmtiles") == written);
  EXPECT_EQ(testing::read_archive(dir / "one.pmtiles").tiles.at(7), "tile");
}

// Files of this process may grow to `bytes` only, as on a full disk, while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  void (*old_signal_)(int) = nullptr;
};

// When the disk fills up, while tiles are added or while the archive is laid out, the
// failure is answered with where it happened, and nothing is left in the output's folder.
TEST(ArchiveWriter, AFullDiskLeavesNothingBehind) {
  struct Case {
    const char* name;
    Order order;
    bool in_place;
    bool while_adding;  // else the disk fills when finishing
  };
  for (const Case& c : {Case{"adding", Order::ordered, true, true}, Case{"adding out of order", Order::shuffled, false, true},
                        Case{"finishing in place", Order::ordered, true, false},
                        Case{"finishing the usual layout", Order::ordered, false, false},
                        Case{"finishing out of order", Order::shuffled, false, false}}) {
    SCOPED_TRACE(c.name);
    ov::testing::ScratchDir dir;
    const Tileset t = make_tileset(20000, c.order);
    ArchiveWriter::Options options;
    options.in_place = c.in_place;
    options.sort_budget = 24 * 1000;
    const auto path = dir / "full.pmtiles";
    auto w = ArchiveWriter::create(path, options);
    ASSERT_TRUE(w);
    std::expected<void, std::string> failed;
    std::optional<FileSizeLimit> full;
    if (c.while_adding) full.emplace(200 << 10);
    for (std::size_t i = 0; i < t.adds.size() && failed; ++i) failed = (*w)->add(t.adds[i].first, t.adds[i].second);
    if (failed) {
      ASSERT_FALSE(c.while_adding);
      failed = (*w)->wait_written();
    }
    if (failed) {
      full.emplace(64 << 10);
      auto done = (*w)->finish(Header{}, "{}");
      if (!done) failed = std::unexpected(done.error());
    }
    full.reset();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find(dir.path().string()), std::string::npos) << failed.error();
    w->reset();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

}  // namespace
}  // namespace ov::pmtiles
