#include "background_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "support/support.h"

namespace ov::pmtiles {
namespace {

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Buffers and borrowed pieces handed over in quick succession reach the file in the order
// they were handed over, and every owner is told once, in that order, after its bytes are
// written.
TEST(BackgroundWriter, WritesEverythingInOrderAndTellsEachOwnerOnce) {
  ov::testing::ScratchDir dir;
  const auto path = dir / "out.bin";
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string expected;
  std::vector<int> told;
  std::vector<bool> written_when_told;
  // Borrowed bytes stay alive and unchanged until their owner is told.
  std::vector<std::unique_ptr<std::string>> kept;
  {
    BackgroundWriter writer(fd);
    std::vector<char> buffer;
    for (int i = 0; i < 400; ++i) {
      if (i % 9 == 4) {
        const std::string text = "buffer " + std::to_string(i) + std::string(static_cast<std::size_t>(i * 37 % 5000), 'b');
        buffer.assign(text.begin(), text.end());
        expected += text;
        ASSERT_TRUE(writer.submit(buffer));
        EXPECT_TRUE(buffer.empty());
        continue;
      }
      std::vector<iovec> pieces;
      uint64_t end = expected.size();
      for (int p = 0; p < i % 5; ++p) {  // no pieces at all, now and then
        kept.push_back(std::make_unique<std::string>(std::to_string(i) + ":" + std::to_string(p) +
                                                     std::string(static_cast<std::size_t>((i * 131 + p * 17) % 70000), 'x')));
        pieces.push_back({kept.back()->data(), kept.back()->size()});
        expected += *kept.back();
        end = expected.size();
      }
      ASSERT_TRUE(writer.submit(pieces, [&, i, end] {
        told.push_back(i);
        written_when_told.push_back(writer.written() >= end);
      }));
      EXPECT_TRUE(pieces.empty());
    }
    ASSERT_TRUE(writer.wait_idle());
    EXPECT_EQ(writer.written(), expected.size());
  }
  ::close(fd);
  EXPECT_TRUE(file_bytes(path) == expected);
  std::vector<int> in_order;
  for (int i = 0; i < 400; ++i)
    if (i % 9 != 4) in_order.push_back(i);
  EXPECT_EQ(told, in_order);
  // By the time an owner was told, its bytes had been written.
  EXPECT_EQ(std::count(written_when_told.begin(), written_when_told.end(), false), 0);
}

// A write that fails is answered, nothing after it is written, and every owner of borrowed
// bytes is still told, so that none waits for its memory forever.
TEST(BackgroundWriter, AFailedWriteIsAnsweredAndOwnersAreStillTold) {
  ov::testing::ScratchDir dir;
  const auto path = dir / "in.bin";
  { std::ofstream(path) << "x"; }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // every write fails
  ASSERT_GE(fd, 0);
  int told = 0;
  {
    BackgroundWriter writer(fd);
    std::string bytes(1000, 'y');
    for (int i = 0; i < 50; ++i) {
      std::vector<iovec> pieces{{bytes.data(), bytes.size()}};
      // Later submissions may or may not see the failure yet; either way the owner is told.
      (void)writer.submit(pieces, [&] { ++told; });
    }
    auto idle = writer.wait_idle();
    ASSERT_FALSE(idle);
    EXPECT_FALSE(idle.error().empty());
    std::vector<char> buffer(10, 'z');
    EXPECT_FALSE(writer.submit(buffer));
    EXPECT_EQ(writer.written(), 0u);
  }
  ::close(fd);
  EXPECT_EQ(told, 50);
  EXPECT_EQ(file_bytes(path), "x");
}

}  // namespace
}  // namespace ov::pmtiles
