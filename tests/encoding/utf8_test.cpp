/*
 * Checks UTF-8 validation, lossy decoding, stepping by code point, encoding, ASCII run lengths and
 * control characters, largely with tables whose rows sit on both sides of a limit. Where a full
 * sweep is affordable, loops cover every scalar value or every position of a high byte. The
 * encoder append_utf8 also builds the input for the round-trip and control sweeps, so an error in
 * it can surface there as well as in its own test. The tests share only constants, so they need no
 * particular order.
 */
#include "encoding/utf8.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "encoding/printing_test_support.hpp"

namespace kestrum::encoding {
namespace {

// U+FFFD as its three UTF-8 bytes. It must stay above kLossy, whose rows are built from it at
// start-up: objects in one source file are initialised in the order they are defined. Being a
// std::string, it can be joined with +.
const std::string kFffd = "\xEF\xBF\xBD";

struct ValidityCase {
  std::string_view name;
  std::string_view bytes;
  bool valid;
};

// Many rows come in pairs around a boundary: E0 A0 80 is U+0800, the first value that needs three
// bytes, while E0 9F BF would spell U+07FF, which fits in two. Likewise ED 9F BF is U+D7FF and ED
// A0 80 would be the surrogate U+D800. The NUL row gives its length, since a view made from a
// plain literal ends at the first zero byte.
constexpr ValidityCase kValidity[] = {
    {"empty", "", true},
    {"ascii", "plain text", true},
    {"NUL", std::string_view("\x00", 1), true},
    {"two-byte lowest", "\xC2\x80", true},
    {"three-byte lowest", "\xE0\xA0\x80", true},
    {"last before surrogates", "\xED\x9F\xBF", true},
    {"first after surrogates", "\xEE\x80\x80", true},
    {"U+FFFF", "\xEF\xBF\xBF", true},
    {"four-byte lowest", "\xF0\x90\x80\x80", true},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
    {"long ascii then kana", "0123456789abcdefあ", true},
    {"overlong two-byte C0", "\xC0\x80", false},
    {"overlong two-byte C1", "\xC1\xBF", false},
    {"overlong three-byte", "\xE0\x9F\xBF", false},
    {"surrogate", "\xED\xA0\x80", false},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false},
    {"F5 lead", "\xF5\x80\x80\x80", false},
    {"FF byte", "\xFF", false},
    {"lone continuation", "\x80", false},
    {"truncated after a long ascii run", "0123456789abcdef\xE3\x81", false},
    {"lead followed by ascii", "\xC3\x41", false},
};

TEST(Utf8, ValidityByTable) {
  for (const auto& c : kValidity) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

struct LossyCase {
  std::string_view name;
  std::string_view bytes;
  // Owns its bytes, because the expected texts are joined at run time and a view of such a
  // temporary would dangle.
  std::string text;
};

// One U+FFFD stands for the longest run that could still begin a valid sequence. In the worked
// example F1 80 80, E1 80 and C2 each give one before the "b". F4 8F BF lacks only its last byte
// and gives one, but A0 cannot follow ED, so ED A0 80 breaks into three.
const LossyCase kLossy[] = {
    {"empty", "", ""},
    {"valid text unchanged", "aé日\xF0\x9F\x98\x80", "aé日\xF0\x9F\x98\x80"},
    // The Unicode standard's worked example of maximal subparts.
    {"maximal subparts example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
    {"FF FE", "\xFF\xFE", kFffd + kFffd},
    {"surrogate is three errors", "\xED\xA0\x80", kFffd + kFffd + kFffd},
    {"overlong four-byte is three errors", "\xF0\x80\x80", kFffd + kFffd + kFffd},
    {"truncated four-byte at the end is one error", "\xF4\x8F\xBF", kFffd},
    {"lead before ascii keeps the ascii", "\xC2\x41", kFffd + "A"},
    {"truncated in the middle", "x\xE3\x81y", "x" + kFffd + "y"},
};

TEST(Utf8, LossyDecodeReplacesMaximalSubparts) {
  for (const auto& c : kLossy) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(decode_utf8_lossy(c.bytes)), hex(c.text));
  }
}

TEST(Utf8, NextCodePointWalksTextAndStopsOnBadBytes) {
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  // Each code point is paired with the position after it, so the advance is checked as well as the
  // value: lengths of 1, 2, 3 and 4 bytes give 1, 3, 6 and 10.
  std::vector<std::pair<char32_t, std::size_t>> steps;
  std::size_t pos = 0;
  // The loop tests whether a value is present, not whether it is zero, and relies on the call both
  // to move pos and to return nothing at the end of the text.
  while (const auto code_point = next_code_point(text, pos)) {
    steps.emplace_back(*code_point, pos);
  }
  const std::vector<std::pair<char32_t, std::size_t>> expected = {
      {U'a', 1}, {U'\u00E9', 3}, {U'\u20AC', 6}, {U'\U0001F600', 10}};
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(pos, text.size());

  struct Case {
    std::string_view name;
    std::string_view text;
    std::size_t pos;
  };
  constexpr Case kStops[] = {
      {"ill-formed", "a\xFF", 1},
      {"truncated", "\xE3\x81", 0},
      {"past the end", "ab", 5},
  };
  for (const auto& c : kStops) {
    SCOPED_TRACE(c.name);
    // A copy, since the call takes the position by reference and the table is constant. After a
    // refusal it must be unchanged, even when it began past the end, as 5 does in a text of two
    // bytes.
    std::size_t at = c.pos;
    EXPECT_FALSE(next_code_point(c.text, at).has_value());
    EXPECT_EQ(at, c.pos);
  }
}

TEST(Utf8, AppendWritesEachLengthAndReplacesNonScalars) {
  struct Case {
    char32_t code_point;
    std::string_view bytes;
  };
  // The lowest and highest code point of each encoded length, then both ends of the surrogates and
  // the first value above U+10FFFF, which are written as U+FFFD.
  const Case kCases[] = {
      {0x00, std::string_view("\x00", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(code_point_name(c.code_point));
    // Starting from a non-empty string shows that the bytes are added after what is already there.
    std::string out = "x";
    append_utf8(out, c.code_point);
    EXPECT_EQ(hex(out), hex("x" + std::string(c.bytes)));
  }
}

TEST(Utf8, EveryScalarValueRoundTrips) {
  std::string text;
  for (char32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
    // Surrogates are skipped because they are written as U+FFFD and so would not read back as
    // themselves.
    if (code_point >= 0xD800 && code_point <= 0xDFFF) {
      continue;
    }
    text.clear();
    append_utf8(text, code_point);
    std::size_t pos = 0;
    const auto read = next_code_point(text, pos);
    // One combined check that stops at the first mismatch, so a broken encoder reports one code
    // point and not up to 1,112,064 of them.
    if (!read || *read != code_point || pos != text.size() || !is_valid_utf8(text)) {
      ADD_FAILURE() << code_point_name(code_point);
      return;
    }
  }
}

TEST(Utf8, AsciiRunLength) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    std::size_t pos;
    // Counted from pos, not from the start of the text: in "from the middle" the first letter
    // takes two bytes, so pos 2 leaves ten digits.
    std::size_t length;
  };
  constexpr Case kCases[] = {
      {"empty", "", 0, 0},
      {"at the end", "abc", 3, 0},
      {"all ascii", "abc", 0, 3},
      {"stops at a high byte past a full word", "0123456789abcdef\xC3\xA9xyz", 0, 16},
      {"high byte in the first word", "ab\xC3\xA9", 0, 2},
      {"from the middle", "é0123456789", 2, 10},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ascii_run_length(c.bytes, c.pos), c.length);
  }
}

// Every length up to three words, from every start, with no high byte and with one at
// each place (0x80 and 0xFF, the smallest and largest byte that is not ASCII): the run
// ends exactly at the high byte, wherever the word steps and the tail's loads fall.
TEST(Utf8, AsciiRunLengthStopsAtTheFirstHighByteAtEveryPlace) {
  for (std::size_t size = 0; size <= 24; ++size) {
    for (std::size_t start = 0; start <= size; ++start) {
      const std::string plain(size, 'a');
      SCOPED_TRACE(std::to_string(size) + " bytes from " + std::to_string(start));
      ASSERT_EQ(ascii_run_length(plain, start), size - start);
      // Starts at the first byte of the run, where the answer is 0. With start 3 and the high byte
      // at 17, the run is 14 long.
      for (std::size_t high = start; high < size; ++high) {
        for (const char byte : {'\x80', '\xFF'}) {
          std::string bytes = plain;
          bytes[high] = byte;
          ASSERT_EQ(ascii_run_length(bytes, start), high - start) << "high byte at " << high;
        }
      }
    }
  }
}

// The control characters end exactly at the edges of C0, DEL and C1; the characters
// around them (space, tilde, no-break space, kana, the ideographic space) are not.
TEST(Utf8, ControlCodePointsAreC0DelAndC1) {
  // Both edges of each range: U+001F is followed by the space and U+007F is preceded by the tilde
  // below, and U+009F is followed by U+00A0.
  for (const char32_t control : {U'\0', U'\t', U'\x1F', U'\x7F', U'\x80', U'\x85', U'\x9F'}) {
    EXPECT_TRUE(is_control_code_point(control)) << static_cast<std::uint32_t>(control);
  }
  for (const char32_t other : {U' ', U'~', U'\xA0', U'\u3042', U'\u3000', U'\U0001F600'}) {
    EXPECT_FALSE(is_control_code_point(other)) << static_cast<std::uint32_t>(other);
  }
}

// Read byte by byte, the text tests find exactly the characters is_control_code_point
// names, for every scalar value written as UTF-8.
TEST(Utf8, TextControlsAreTheControlCodePoints) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) {
      continue;
    }
    // Letters on both sides make the scan pass from ASCII into the character and out again; U+0085
    // gives the bytes 61 C2 85 7A.
    std::string text = "a";
    append_utf8(text, c);
    text += "z";
    ASSERT_EQ(has_control_character(text), is_control_code_point(c)) << static_cast<std::uint32_t>(c);
    // The two answers are exact opposites only because this text is well-formed; an ill-formed
    // text can be neither.
    ASSERT_EQ(is_printable_utf8(text), !is_control_code_point(c)) << static_cast<std::uint32_t>(c);
  }
}

// Text that is not well-formed: no byte of an ill-formed stretch is a control, but a
// control next to one still is; a printable text must also be well-formed.
TEST(Utf8, ControlsInTextsAndTheirSpaces) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    bool control;
    bool printable;
    std::string_view spaced;
  };
  // A control becomes one space whatever its byte length, so the six bytes of the C1 row shrink to
  // four. In C2 C2 80 the first C2 is kept and only the pair C2 80 is replaced. Literals are split
  // after some escapes because a hex escape would take a following "b" or "c" as another digit.
  const Case cases[] = {
      {"empty", "", false, true, ""},
      {"plain", "plain ~", false, true, "plain ~"},
      {"C0 and DEL", "a\tb\x7f" "c", true, false, "a b c"},
      {"NUL", std::string_view("a\0b", 3), true, false, "a b"},
      {"C1 is one space", "a\xC2\x85" "b\xC2\x9F", true, false, "a b "},
      {"no-break space", "\xC2\xA0", false, true, "\xC2\xA0"},
      {"lead at the end", "a\xC2", false, false, "a\xC2"},
      {"lead before a lead", "\xC2\xC2\x80", true, false, "\xC2 "},
      {"cut sequence before C1", "\xE3\xC2\x85", true, false, "\xE3 "},
      {"Latin-1 C1", "\x85", false, false, "\x85"},
      {"kana", "\xE3\x81\x82", false, true, "\xE3\x81\x82"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_control_character(c.bytes), c.control) << c.name;
    EXPECT_EQ(is_printable_utf8(c.bytes), c.printable) << c.name;
    EXPECT_EQ(control_characters_as_spaces(c.bytes), c.spaced) << c.name;
  }
}

TEST(Utf8, AsciiTextHasNoByteFromEighty) {
  for (const std::string_view ascii : {"", "a", "nick 1234567 text"}) {
    EXPECT_TRUE(is_ascii_text(ascii)) << ascii;
  }
  // The high byte stands alone, near the end, or ahead of a long ASCII stretch, so neither the
  // first nor the last bytes alone decide the answer.
  for (const std::string_view other : {"\x80", "caf\xC3\xA9", "\xFF plain text after"}) {
    EXPECT_FALSE(is_ascii_text(other)) << other;
  }
}

} // namespace
} // namespace kestrum::encoding
