#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/zip_reader.h"
#include "support/support.h"
#include "tiles3d/inspect.h"
#include "tiles3d/write_3tz.h"
#include "tz3_check/tz3_check.h"

namespace {

namespace fs = std::filesystem;

TEST(Zip64, EntryOverFourGigabytesIsWrittenIndexedAndReadBack) {
  ov::testing::ScratchDir d;
  const auto root = d / "t";
  ov::testing::write_file(root / "tileset.json", R"({"asset":{"version":"1.1"},"root":{}})");
  ov::testing::write_file(root / "a.b3dm", std::string(5000, 'a'));
  ov::testing::write_file(root / "z.b3dm", std::string(7000, 'z'));  // lies past 4 GiB in the archive
  // A sparse file whose name makes it stored, not deflated.
  const std::uint64_t big = (std::uint64_t{4} << 30) + 12345;
  {
    const int fd = ::open((root / "big.ktx2").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "KTX2", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "end", 3, static_cast<off_t>(big - 3)), 3);
    ::close(fd);
  }
  auto info = ov::tiles3d::inspect(root);
  ASSERT_TRUE(info) << info.error();
  const auto out = d / "big.3tz";
  auto packed = ov::tiles3d::write_3tz(*info, out, {}, {});
  ASSERT_TRUE(packed) << packed.error();
  EXPECT_EQ(*packed, 4u);

  auto zip = ov::platform::ZipReader::open(out);
  ASSERT_TRUE(zip) << zip.error();
  ASSERT_EQ(zip->entries().size(), 5u);
  const auto& e = zip->entries()[2];
  EXPECT_EQ(e.name, "big.ktx2");
  EXPECT_EQ(e.method, 0);
  EXPECT_EQ(e.uncompressed_size, big);
  EXPECT_EQ(e.compressed_size, big);
  EXPECT_GT(zip->entries()[3].local_header_offset, std::uint64_t{1} << 32);
  EXPECT_GT(zip->central_directory_offset(), std::uint64_t{1} << 32);
  auto z = zip->read(zip->find("z.b3dm").value());
  ASSERT_TRUE(z) << z.error();
  EXPECT_EQ(z->size(), 7000u);

  // unzip -t and Python's zipfile check every CRC, the big one included, and the index.
  // (3d-tiles-tools reads local sizes as 32-bit numbers and cannot take such an entry.)
  auto r = ov::testing::check_3tz(out, {}, false);
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
