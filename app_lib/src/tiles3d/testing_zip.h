#pragma once
/// Small archives for the tests of this module, written with the project's ZIP writer.

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/zip_writer.h"
#include "support/run_program.h"

namespace ov::tiles3d::testing {

struct ZipItem {
  std::string name;
  std::string content;
  std::uint16_t method = 8;
};

/// Writes a ZIP holding the items in order (a name ending in "/" is a folder entry).
inline void make_zip(const std::filesystem::path& path, const std::vector<ZipItem>& items) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  auto w = platform::ZipWriter::over(fd);
  for (const ZipItem& it : items) {
    ASSERT_TRUE(w.start_entry({.name = it.name, .method = it.method}));
    ASSERT_TRUE(w.write(it.content.data(), it.content.size()));
    ASSERT_TRUE(w.finish_entry());
  }
  ASSERT_TRUE(w.finish());
}

/// Writes, with Python's zipfile, a ZIP of a tileset.json and one bzip2-compressed tile
/// ("tiles/0.b3dm"): a method that a .3tz may not hold and our writer never writes.
inline void make_bzip2_zip(const std::filesystem::path& path) {
  const std::string script =
      "import sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1],'w')\n"
      "z.writestr('tileset.json', '{\"root\":{}}')\n"
      "z.writestr('tiles/0.b3dm', b'x'*1000, compress_type=zipfile.ZIP_BZIP2)\n"
      "z.close()\n";
  auto made = ov::testing::run_program("/usr/bin/python3", {"-c", script, path.string()},
                                       {.output = ov::testing::Output::merge});
  ASSERT_EQ(made.status, 0) << made.out;
}

}  // namespace ov::tiles3d::testing
