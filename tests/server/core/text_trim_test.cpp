#include "core/text_trim.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

struct TrimCase {
  std::string text;
  std::string trimmed;
  std::string end_trimmed;
  std::size_t chars;
};

TEST(TextTrimTest, TrimsUnicodeWhiteSpaceAndCountsCharacters) {
  const std::vector<TrimCase> cases{
      {"", "", "", 0},
      {" \t\n\v\f\r", "", "", 6},
      {"\u0085a\u00a0", "a", "\u0085a", 3},
      {"\u1680\u2000\u200a b \u2028\u2029\u202f\u205f\u3000", "b", "\u1680\u2000\u200a b", 11},
      {"\u200bz\u200b", "\u200bz\u200b", "\u200bz\u200b", 3}, // zero-width space: not white
      {"  日本 語  ", "日本 語", "  日本 語", 8},
      {"KESTRUM_X a=1\r\n", "KESTRUM_X a=1", "KESTRUM_X a=1", 15},
      // Invalid bytes are characters that are not white space; nothing reads past them.
      {" \xff ", "\xff", " \xff", 3},
      {"\xe3\x80", "\xe3\x80", "\xe3\x80", 1}, // a truncated U+3000
      {"\xe3\x80 \r\n", "\xe3\x80", "\xe3\x80", 4},
      {"a\u3000 \t\u3000\n", "a", "a", 6}, // white space of both widths, mixed
      {"\u3000\u00a0 ", "", "", 3},
  };
  for (const TrimCase& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    EXPECT_EQ(trim_end_white_space(c.text), c.end_trimmed) << c.text;
    EXPECT_EQ(utf8_char_count(c.text), c.chars) << c.text;
  }
}

TEST(TextTrimTest, PrefixCountsCharactersNotBytes) {
  EXPECT_EQ(utf8_prefix("abc", 0), "");
  EXPECT_EQ(utf8_prefix("abc", 2), "ab");
  EXPECT_EQ(utf8_prefix("abc", 5), "abc");
  EXPECT_EQ(utf8_prefix("あいう", 2), "あい");
  EXPECT_EQ(utf8_prefix("a\xffい", 2), "a\xff");
  EXPECT_EQ(utf8_prefix("\xe3\x81", 1), "\xe3\x81"); // a truncated sequence stays whole
}

} // namespace
} // namespace kestrum
