#include "archive_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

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
    if (i % 7 == 6) ASSERT_TRUE((*mixed)->write_borrowed());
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

}  // namespace
}  // namespace ov::pmtiles
