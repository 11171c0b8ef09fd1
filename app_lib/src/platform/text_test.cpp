#include "platform/text.h"

#include <gtest/gtest.h>

namespace ov::platform {
namespace {

TEST(Text, LossyUtf8ReplacesEachInvalidSequenceOnce) {
  struct Case {
    std::string in, out;
    bool valid;
  };
  const Case cases[] = {
      {"plain", "plain", true},
      {"caf\xC3\xA9", "caf\xC3\xA9", true},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b", false},
      {"\xC3", "\xEF\xBF\xBD", false},                    // truncated two-byte character
      {"\xE2\x82", "\xEF\xBF\xBD", false},                // truncated three-byte character: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},    // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(valid_utf8(c.in), c.valid) << c.in;
  }
  EXPECT_EQ(path_text(std::filesystem::path("/tmp/a\xFF.tif")), "/tmp/a\xEF\xBF\xBD.tif");
}

TEST(Text, Utf8FloorNeverCutsInsideACharacter) {
  const std::string s = "ab\xC3\xA9" "cd";  // é at bytes 2..3
  EXPECT_EQ(utf8_floor(s, 3), 2u);
  EXPECT_EQ(utf8_floor(s, 4), 4u);
  EXPECT_EQ(utf8_floor(s, 2), 2u);
  EXPECT_EQ(utf8_floor(s, 100), s.size());
}

}  // namespace
}  // namespace ov::platform
