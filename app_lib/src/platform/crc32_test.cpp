#include "platform/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace ov::platform {
namespace {

std::uint32_t zlib_crc(const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(crc32(0, p, static_cast<uInt>(n)));
}

TEST(Crc32, KnownValues) {
  EXPECT_EQ(crc32_update(0, "", 0), 0u);
  EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926u);
  const std::string a(1000, 'a');
  EXPECT_EQ(crc32_update(0, a.data(), a.size()), zlib_crc(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()));
}

TEST(Crc32, AgreesWithZlibForEveryLengthAlignmentAndSplit) {
  std::mt19937 rng(5);
  std::vector<std::uint8_t> buf(70000);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  for (std::size_t len = 0; len < 1200; ++len) {
    for (std::size_t align = 0; align < 3; ++align) {
      const std::uint8_t* p = buf.data() + align * 7;
      ASSERT_EQ(crc32_update(0, p, len), zlib_crc(p, len)) << "length " << len << " offset " << align * 7;
    }
  }
  for (std::size_t len : {4096u, 65536u, 69999u}) EXPECT_EQ(crc32_update(0, buf.data() + 1, len), zlib_crc(buf.data() + 1, len));
  // Continuing over pieces gives the checksum of the whole.
  for (int round = 0; round < 200; ++round) {
    const std::size_t cut = rng() % buf.size();
    const std::uint32_t first = crc32_update(0, buf.data(), cut);
    EXPECT_EQ(crc32_update(first, buf.data() + cut, buf.size() - cut), zlib_crc(buf.data(), buf.size())) << cut;
  }
  // All-zero and all-one data.
  std::vector<std::uint8_t> zeros(5000, 0), ones(5000, 0xFF);
  EXPECT_EQ(crc32_update(0, zeros.data(), zeros.size()), zlib_crc(zeros.data(), zeros.size()));
  EXPECT_EQ(crc32_update(0, ones.data(), ones.size()), zlib_crc(ones.data(), ones.size()));
}

}  // namespace
}  // namespace ov::platform
