/*
 * Pins how one line of text is sized for sending, and how multi-line text is scanned with that
 * size. line_wire_length gives the longer of the UTF-8 and CP932 forms, and the other two
 * functions apply it line by line, passing over lines that start with ";".
 */
#include "texts/line_wire_length.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LineWireLength, TheLargerEncodingCounts) {
  EXPECT_EQ(line_wire_length("abc"), 3U);
  EXPECT_EQ(line_wire_length("\xE6\x97\xA5"), 3U);      // 3 in UTF-8, 2 in CP932
  EXPECT_EQ(line_wire_length("\xEF\xBD\xB1\xEF\xBD\xB2"), 6U); // half-width kana: 2 in CP932
  EXPECT_EQ(line_wire_length("m\xC3\xBC"), 3U);         // no CP932 form: UTF-8 alone
  EXPECT_EQ(line_wire_length("\xC2\xA5"), 2U);          // yen: 1 in CP932, 2 in UTF-8
  EXPECT_EQ(line_wire_length(""), 0U);
}

TEST(LineWireLength, FirstOverlongLineSkipsComments) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::optional<OverlongLine> overlong;
  };
  // A hit carries the line's number, counted from 1 with comment lines included, and its length
  // without the CR: ";x\r\nabcdef\r\nabcdefgh" at limit 5 gives {2, 6}, the first line over the
  // limit and not the longest.
  const Case cases[] = {
      {"empty text", "", 1, std::nullopt},
      {"all fit", "ab\r\ncd\n", 2, std::nullopt},
      {"only the comment is long", "ok\n;" + std::string(50, 'x') + "\nok", 5, std::nullopt},
      {"counts comment lines", ";x\r\nabcdef\r\nabcdefgh", 5, OverlongLine{2, 6}},
      {"last line without line feed", "a\nabcdef", 5, OverlongLine{2, 6}},
      {"empty line is no comment", "\n\n", 0, std::nullopt},
      {"only comments", ";a\n;b", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_overlong_line(c.text, c.limit), c.overlong);
  }
}

// The largest line the message-of-the-day settings show, by the same line rule.
TEST(LineWireLength, TheLongestLineIsMeasuredByTheSameRule) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::size_t> longest;
  };
  // No line to measure gives nullopt, which differs from a longest length of 0: "\n\n" holds empty
  // lines and yields 0.
  const Case cases[] = {
      {"a comment is not measured", "a\n;a much longer comment line\n\xE6\x97\xA5", 3},
      {"only comments", ";only\n;comments", std::nullopt},
      {"a final line feed", "abc\n", 3},
      {"a line's CR is not sent", "abc\r\nab\r", 3},
      {"no text", "", std::nullopt},
      {"empty lines are sent", "\n\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(longest_line_wire_length(c.text), c.longest);
  }
}

} // namespace
} // namespace kestrum
