#include "json/json_text_writer.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

std::string written_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::string written_double(double value) {
  std::string out;
  append_json_double(out, value);
  return out;
}

TEST(JsonTextWriterTest, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  const Case cases[] = {
      {std::string_view("\x01/\xC3\xA9", 4), R"("\u0001/)"
                                             "\xC3\xA9"
                                             R"(")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\0\x1f\x0b", 3), R"("\u0000\u001f\u000b")"},
      {"\x7f", "\"\x7f\""},
      {"\xE3\x81\x82\xF0\x9F\x98\x80", "\"\xE3\x81\x82\xF0\x9F\x98\x80\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written_string(c.text), c.written);
  }
}

// An absent text is null; a present one, the empty text included, is an escaped string.
TEST(JsonTextWriterTest, WritesAnAbsentTextAsNull) {
  struct Case {
    std::optional<std::string_view> text;
    std::string_view written;
  };
  const Case cases[] = {
      {std::nullopt, "null"},
      {"", R"("")"},
      {"null", R"("null")"},
      {"a\"b", R"("a\"b")"},
  };
  for (const Case& c : cases) {
    std::string out = "[";
    append_json_string_or_null(out, c.text);
    EXPECT_EQ(out, "[" + std::string(c.written));
  }
}

// The writer steps over plain text a word of eight bytes at a time: a byte to escape is
// found wherever it falls in a word or in the tail, and the bytes next to the escaped
// values (and those above 0x7f) are copied as they are.
TEST(JsonTextWriterTest, FindsTheByteToEscapeAtEveryPlaceOfALongText) {
  struct Special {
    char byte;
    std::string_view written;
  };
  const Special specials[] = {
      {'"', R"(\")"},     {'\\', R"(\\)"},     {'\0', R"(\u0000)"}, {'\x1f', R"(\u001f)"},
      {'\n', R"(\n)"},    {'\x01', R"(\u0001)"}, {'\r', R"(\r)"},
  };
  // Plain: the neighbours of the escaped values, DEL and bytes with the high bit set.
  const std::string_view plain = " !#[]\x7f\x80\xa2\xdc\xff"
                                 "0123456789abcdefghijklmno";
  for (std::size_t length = 1; length <= 24; ++length) {
    const std::string text(plain.substr(0, length));
    EXPECT_EQ(written_string(text), "\"" + text + "\"") << length;
    for (std::size_t at = 0; at < length; ++at) {
      for (const Special& special : specials) {
        std::string with = text;
        with[at] = special.byte;
        const std::string written = "\"" + text.substr(0, at) + std::string(special.written) +
                                    text.substr(at + 1) + "\"";
        EXPECT_EQ(written_string(with), written) << "length " << length << " at " << at;
      }
    }
  }
  // Two escapes in one word, and a word of escapes only.
  EXPECT_EQ(written_string("ab\"cd\\efgh"), R"("ab\"cd\\efgh")");
  EXPECT_EQ(written_string("\n\n\n\n\n\n\n\n\n"), R"("\n\n\n\n\n\n\n\n\n")");
}

TEST(JsonTextWriterTest, WritesShortestRoundTripDoublesInTheFixedLayout) {
  struct Case {
    double value;
    std::string_view written;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.2345e16, "1.2345e16"},
      {12345678901234567890.0, "1.2345678901234567e19"},
      {1e-5, "0.00001"},
      {0.000123, "0.000123"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written_double(c.value), c.written) << c.written;
  }
}

TEST(JsonTextWriterTest, WritesIntegersPlainly) {
  std::string out;
  append_json_unsigned(out, std::numeric_limits<std::uint64_t>::max());
  out += ',';
  append_json_signed(out, std::numeric_limits<std::int64_t>::min());
  out += ',';
  append_json_signed(out, 0);
  EXPECT_EQ(out, "18446744073709551615,-9223372036854775808,0");
}

} // namespace
} // namespace kestrum
