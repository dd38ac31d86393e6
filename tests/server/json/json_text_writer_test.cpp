#include "json/json_text_writer.hpp"

#include <cstdint>
#include <limits>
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
