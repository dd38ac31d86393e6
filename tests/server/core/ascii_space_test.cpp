#include "core/ascii_space.hpp"

#include <cctype>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(AsciiSpaceTest, TakesTheBytesCsIsspaceTakesInTheCLocale) {
  // The test program does not set a locale, so isspace answers for the "C" locale.
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    EXPECT_EQ(is_c_space(c), std::isspace(byte) != 0) << byte;
  }
}

TEST(AsciiSpaceTest, TrimsAndTellsBlankTextBySameBytes) {
  EXPECT_EQ(trim_c_space(" \t\n\v\f\rhost:8888\r\n"), "host:8888");
  EXPECT_EQ(trim_c_space("a b"), "a b");
  EXPECT_EQ(trim_c_space("\v\v"), "");
  // Bytes that are not C white space stay: NUL, NBSP's lead byte, the other controls.
  EXPECT_EQ(trim_c_space(std::string_view("\0a\0", 3)), std::string_view("\0a\0", 3));
  EXPECT_EQ(trim_c_space("\xc2\xa0x\x1f"), "\xc2\xa0x\x1f");

  EXPECT_TRUE(is_c_space_only(""));
  EXPECT_TRUE(is_c_space_only(" \t\n\v\f\r"));
  EXPECT_FALSE(is_c_space_only(" x "));
  EXPECT_FALSE(is_c_space_only("\x1c"));
  static_assert(trim_c_space("  x ") == "x");
  static_assert(is_c_space_only("\v"));
}

} // namespace
} // namespace kestrum
