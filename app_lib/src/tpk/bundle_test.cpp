#include "tpk/bundle.h"

#include <gtest/gtest.h>

#include <random>

#include "support/support.h"
#include "support/tile_package.h"

namespace ov::tpk {
namespace {

namespace fs = std::filesystem;
using ov::testing::ScratchDir;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text(std::span<const std::uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(IsBundleEntry, NeedsAnAllLayersFolderAndTheBundleExtension) {
  struct Case {
    const char* name;
    bool bundle;
  } cases[] = {
      {"Layers/_alllayers/L00/R0000C0000.bundle", true},
      {"_alllayers/L00/R0000C0000.BUNDLE", true},
      {"v101/TPK Root Name/_AllLayers/L01/R0000C0000.bundle", true},
      {"Layers/_alllayers/L00/R0000C0000.bundlx", false},
      {"Layers/alllayers/L00/R0000C0000.bundle", false},
      {"Layers/_alllayers.bundle", false},
      {"x_alllayers/R0000C0000.bundle", true},
      {"Layers/_alllayers/L00/R0000C0000.bundle.bak", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_bundle_entry(c.name), c.bundle) << c.name;
}

TEST(ParseBundleName, ReadsLevelRowAndColumn) {
  struct Case {
    const char* name;
    std::optional<BundleOrigin> origin;
  } cases[] = {
      {"Layers/_alllayers/L05/R0080C0100.bundle", BundleOrigin{5, 128, 256}},
      {"_alllayers/L00/R0000C0000.bundle", BundleOrigin{0, 0, 0}},
      {"_alllayers/l12/r0080c0100.bundle", BundleOrigin{12, 128, 256}},
      {"_alllayers/L12/R080C100.bundle", BundleOrigin{12, 128, 256}},
      {"_alllayers/L02/R0900C0d00.bundle", BundleOrigin{2, 0x900, 0xd00}},
      {"_alllayers/L02/RffffffffCFFFFFFFF.bundle", BundleOrigin{2, 0xFFFFFFFF, 0xFFFFFFFF}},
      {"_alllayers/L03/extra/R0000C0080.bundle", BundleOrigin{3, 0, 128}},
      {"_alllayers/L03/L4x/R0000C0080.bundle", BundleOrigin{3, 0, 128}},
      {"L7/L99999999999/R0000C0000.bundle", BundleOrigin{7, 0, 0}},
      {"L4294967295/R0C0.bundle", BundleOrigin{4294967295u, 0, 0}},
      {"_alllayers/L00/R80C100.bundle", std::nullopt},
      {"_alllayers/L00/RC.bundle", std::nullopt},
      {"_alllayers/L00/R0C.bundle", std::nullopt},
      {"_alllayers/L00/R0000C0000.BUNDLE", std::nullopt},
      {"_alllayers/L00/X0000C0000.bundle", std::nullopt},
      {"_alllayers/L00/R0000X0000.bundle", std::nullopt},
      {"_alllayers/L00/R00g0C0000.bundle", std::nullopt},
      {"_alllayers/L00/R+000C0000.bundle", std::nullopt},
      {"_alllayers/L00/R100000000C000000000.bundle", std::nullopt},
      {"_alllayers/R0000C0000.bundle", std::nullopt},
      {"R0000C0000.bundle", std::nullopt},
      {"_alllayers/L/R0000C0000.bundle", std::nullopt},
      {"_alllayers/L+1/R0000C0000.bundle", std::nullopt},
      {"_alllayers/L00/.bundle", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_bundle_name(c.name);
    ASSERT_EQ(got.has_value(), c.origin.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->level, c.origin->level) << c.name;
    EXPECT_EQ(got->row, c.origin->row) << c.name;
    EXPECT_EQ(got->col, c.origin->col) << c.name;
  }
}

TEST(IndexEntryName, SwapsTheExtension) {
  EXPECT_EQ(index_entry_name("Layers/_alllayers/L00/R0000C0000.bundle"), "Layers/_alllayers/L00/R0000C0000.bundlx");
  EXPECT_EQ(index_entry_name("A/_AllLayers/l01/r0080C0000.bundle"), "A/_AllLayers/l01/r0080C0000.bundlx");
}

TEST(BundleTiles, WalksTheIndexDownEachColumn) {
  testing::Bundle b;
  b.add(0, 0, "first");
  b.add(0, 1, "second");
  b.add(1, 0, "third");
  b.add(127, 127, "last");
  const auto tiles = bundle_tiles(BundleOrigin{10, 256, 384}, bytes(b.index()), bytes(b.data()));
  ASSERT_EQ(tiles.size(), 4u);
  struct Want {
    std::uint32_t col, row;
    const char* data;
  } want[] = {{384, 256, "first"}, {384, 257, "second"}, {385, 256, "third"}, {511, 383, "last"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tiles[i].level, 10u);
    EXPECT_EQ(tiles[i].col, want[i].col) << i;
    EXPECT_EQ(tiles[i].row, want[i].row) << i;
    EXPECT_EQ(text(tiles[i].data), want[i].data) << i;
  }
  // The tiles are views into the data buffer, not copies.
  const auto* begin = reinterpret_cast<const std::uint8_t*>(b.data().data());
  for (const auto& t : tiles) {
    EXPECT_GE(t.data.data(), begin);
    EXPECT_LE(t.data.data() + t.data.size(), begin + b.data().size());
  }
}

TEST(BundleTiles, PassesOverDamagedRecords) {
  testing::Bundle b;
  b.add(0, 0, "good");            // j = 0
  b.set_offset(1, 0);              // j = 1: no tile
  b.add(0, 2, "");                 // j = 2: zero length
  b.add(0, 3, "also good");        // j = 3
  b.add(0, 7, "end");               // j = 7
  // j = 4: the last record, whose length reaches exactly the end of the data.
  b.set_offset(4, b.data().size());
  for (std::uint32_t len = 4, i = 0; i < 4; ++i) b.data().push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  b.data() += "abcd";
  // j = 5, 6: offsets within 3 bytes of the end, and far past it.
  b.set_offset(5, b.data().size() - 3);
  b.set_offset(6, 0xFFFFFFFFFFull);
  const auto tiles = bundle_tiles(BundleOrigin{8, 0, 0}, bytes(b.index()), bytes(b.data()));
  ASSERT_EQ(tiles.size(), 4u);
  EXPECT_EQ(text(tiles[0].data), "good");
  EXPECT_EQ(tiles[1].row, 3u);
  EXPECT_EQ(text(tiles[1].data), "also good");
  EXPECT_EQ(tiles[2].row, 4u);
  EXPECT_EQ(text(tiles[2].data), "abcd");
  EXPECT_EQ(tiles[3].row, 7u);
  EXPECT_EQ(text(tiles[3].data), "end");
  // One byte less and the last record runs one byte past the end.
  std::string cut = b.data();
  cut.pop_back();
  const auto fewer = bundle_tiles(BundleOrigin{8, 0, 0}, bytes(b.index()), bytes(cut));
  ASSERT_EQ(fewer.size(), 3u);
  EXPECT_EQ(fewer[2].row, 7u);
}

TEST(BundleTiles, AShortIndexEndsTheWalk) {
  testing::Bundle b;
  for (std::uint32_t j = 0; j < 300; ++j) b.add(j / 128, j % 128, "t" + std::to_string(j));
  std::string index = b.index();
  index.resize(16 + 5 * 100);
  EXPECT_EQ(bundle_tiles(BundleOrigin{9, 0, 0}, bytes(index), bytes(b.data())).size(), 100u);
  index.resize(16 + 5 * 100 - 1);
  EXPECT_EQ(bundle_tiles(BundleOrigin{9, 0, 0}, bytes(index), bytes(b.data())).size(), 99u);
  index.resize(10);
  EXPECT_TRUE(bundle_tiles(BundleOrigin{9, 0, 0}, bytes(index), bytes(b.data())).empty());
  // Without its trailer the full index still gives every tile.
  index = b.index();
  index.resize(16 + 5 * 16384);
  EXPECT_EQ(bundle_tiles(BundleOrigin{9, 0, 0}, bytes(index), bytes(b.data())).size(), 300u);
}

TEST(BundleTiles, TilesOutsideTheLevelGridArePassedOver) {
  testing::Bundle b;
  b.add(1, 1, "inside");   // j = 129
  b.add(1, 2, "outside");  // j = 130
  b.add(2, 0, "outside");  // j = 256
  const auto tiles = bundle_tiles(BundleOrigin{1, 0, 0}, bytes(b.index()), bytes(b.data()));
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0].col, 1u);
  EXPECT_EQ(tiles[0].row, 1u);
  // A whole block outside the grid, and origins near the top of 32 bits, give nothing.
  EXPECT_TRUE(bundle_tiles(BundleOrigin{2, 0x900, 0xd00}, bytes(b.index()), bytes(b.data())).empty());
  EXPECT_TRUE(bundle_tiles(BundleOrigin{31, 0xFFFFFFF0, 0xFFFFFFF0}, bytes(b.index()), bytes(b.data())).empty());
  EXPECT_TRUE(bundle_tiles(BundleOrigin{40, 0, 0}, bytes(b.index()), bytes(b.data())).empty());
}

TEST(BundleTiles, RandomBytesNeverEscapeTheBuffers) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 200; ++round) {
    std::string index(rng() % (16 + 5 * 16384 + 40), '\0');
    std::string data(rng() % 4096, '\0');
    for (char& c : index) c = static_cast<char>(rng() % 4 == 0 ? rng() : 0);
    for (char& c : data) c = static_cast<char>(rng() % 3 == 0 ? rng() % 8 : rng());
    // Point some index entries into the data so that length fields get exercised.
    for (std::size_t j = 0; j + 1 < 16384 && 16 + 5 * j + 5 <= index.size(); j += 1 + rng() % 50)
      for (int i = 0; i < 5; ++i)
        index[16 + 5 * j + i] = static_cast<char>(i == 0 ? rng() % 256 : i == 1 ? rng() % 16 : 0);
    const auto tiles = bundle_tiles(BundleOrigin{7, 0, 0}, bytes(index), bytes(data));
    const auto* begin = reinterpret_cast<const std::uint8_t*>(data.data());
    for (const auto& t : tiles) {
      EXPECT_FALSE(t.data.empty());
      EXPECT_GE(t.data.data(), begin + 4);
      EXPECT_LE(t.data.data() + t.data.size(), begin + data.size());
      EXPECT_LT(t.row, 128u);
      EXPECT_LT(t.col, 128u);
    }
  }
}

TEST(ReadEntry, ReadsByExactNameAndReportsWhatFails) {
  ScratchDir dir;
  const std::string payload = std::string(5000, 'z') + "end";
  std::string zip = testing::zip_bytes({{"a/stored.bin", "plain"}, {"a/deflated.bin", payload, true}, {"a/bad.bin", "xyz"}});
  // Damage the stored data of the third entry so that its CRC-32 no longer matches.
  zip[zip.find("xyz")] = 'Q';
  ov::testing::write_file(dir / "p.tpk", zip);
  auto archive = open_archive(dir / "p.tpk");
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(text(*read_entry(*archive, "a/stored.bin")), "plain");
  EXPECT_EQ(text(*read_entry(*archive, "a/deflated.bin")), payload);
  EXPECT_EQ(read_entry(*archive, "A/STORED.BIN").error(), "missing entry in .tpk: A/STORED.BIN");
  EXPECT_EQ(read_entry(*archive, "a/nothing").error(), "missing entry in .tpk: a/nothing");
  EXPECT_EQ(read_entry(*archive, "a/bad.bin").error(), "reading a/bad.bin: crc-32 mismatch");
  // Names that are not valid UTF-8 become text with U+FFFD in messages.
  EXPECT_EQ(read_entry(*archive, "a/\xff.bundlx").error(), "missing entry in .tpk: a/\uFFFD.bundlx");
}

TEST(ReadEntry, EntriesTheReaderCannotOpenCountAsMissing) {
  ScratchDir dir;
  std::string zip = testing::zip_bytes({{"enc.bin", "secret"}, {"odd.bin", "method"}});
  // Central headers: mark the first encrypted and give the second an unknown method.
  const std::size_t cd = zip.find("PK\x01\x02");
  zip[cd + 8] = 1;
  const std::size_t cd2 = zip.find("PK\x01\x02", cd + 4);
  zip[cd2 + 10] = 14;
  ov::testing::write_file(dir / "p.tpk", zip);
  auto archive = open_archive(dir / "p.tpk");
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(read_entry(*archive, "enc.bin").error(), "missing entry in .tpk: enc.bin");
  EXPECT_EQ(read_entry(*archive, "odd.bin").error(), "missing entry in .tpk: odd.bin");
}

TEST(ReadEntry, DeclaredSizesThatCannotBeHeldFailWithAMessage) {
  ScratchDir dir;
  std::string zip = testing::zip_bytes({{"big.bundle", std::string(20000, 'a'), true}});
  // Claim about 4 GiB for a few dozen compressed bytes.
  const std::size_t cd = zip.find("PK\x01\x02");
  zip[cd + 24] = '\xF0';
  for (int i = 1; i < 4; ++i) zip[cd + 24 + i] = '\xFF';
  ov::testing::write_file(dir / "p.tpk", zip);
  auto archive = open_archive(dir / "p.tpk");
  ASSERT_TRUE(archive);
  EXPECT_EQ(read_entry(*archive, "big.bundle").error(),
            "reading big.bundle: declared size is larger than its compressed data can hold");
}

TEST(Corpus, ExplodedBundlesGiveTheirTiles) {
  OV_REQUIRE_CORPUS(corpus);
  const auto as_bytes = [](const std::string& s) { return bytes(s); };
  const fs::path l5 = corpus / "tpk/exploded/gwc-compactcache-v1-jpeg/_alllayers/L05";
  const std::string index = ov::testing::read_file(l5 / "R0000C0000.bundlx");
  const std::string data = ov::testing::read_file(l5 / "R0000C0000.bundle");
  const auto origin = parse_bundle_name("_alllayers/L05/R0000C0000.bundle");
  ASSERT_TRUE(origin);
  const auto tiles = bundle_tiles(*origin, as_bytes(index), as_bytes(data));
  ASSERT_FALSE(tiles.empty());
  for (const auto& t : tiles) {
    ASSERT_GE(t.data.size(), 3u);
    EXPECT_EQ(t.data[0], 0xFF);
    EXPECT_EQ(t.data[1], 0xD8);
    EXPECT_LT(t.col, 32u);
    EXPECT_LT(t.row, 32u);
  }
  // Its block lies far outside the 4 x 4 grid of level 2: every tile is passed over.
  const fs::path l2 = corpus / "tpk/exploded/fuzhenn-sample-v1-epsg4326/_alllayers/L02";
  const auto hex = parse_bundle_name("_alllayers/L02/R0900C0d00.bundle");
  ASSERT_TRUE(hex);
  EXPECT_TRUE(bundle_tiles(*hex, as_bytes(ov::testing::read_file(l2 / "R0900C0d00.bundlx")),
                           as_bytes(ov::testing::read_file(l2 / "R0900C0d00.bundle")))
                  .empty());
  // The same records at a level deep enough to hold the block are all found.
  const auto deep = bundle_tiles(BundleOrigin{12, hex->row, hex->col}, as_bytes(ov::testing::read_file(l2 / "R0900C0d00.bundlx")),
                                 as_bytes(ov::testing::read_file(l2 / "R0900C0d00.bundle")));
  EXPECT_FALSE(deep.empty());
}

}  // namespace
}  // namespace ov::tpk
