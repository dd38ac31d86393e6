/*
 * Runs one table of texts and limits through two readers of unsigned decimal numbers and compares
 * both optional results. Each row carries a separate answer for each reader, so the place where
 * they part stays visible beside the places where they agree. An empty optional means the whole
 * text was refused, which is how a bad character, a missing digit and a value over the limit all
 * appear.
 */
#include "encoding/unsigned_decimal.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrum::encoding {
namespace {

// The digits alone are what the line formats without a sign read, so each case says what
// both readers answer: they differ only on the "+".
TEST(UnsignedDecimal, ReadsDigitsWithOneOptionalPlusUpToTheMaximum) {
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view text;
    // Inclusive: with 256 here, "256" is read and "257" is refused.
    std::uint64_t max;
    std::optional<std::uint64_t> value;  // parse_unsigned_decimal
    std::optional<std::uint64_t> digits; // parse_decimal_digits
  };
  // The limit applies to the value, not to the number of digits: "018446744073709551615" has 21
  // characters and still reads as the 64-bit maximum. One more than that maximum would wrap to 0
  // in 64 bits, and twenty nines would wrap to 7766279631452241919, which is under the limit, so
  // comparing only the finished sum would accept both.
  const Case cases[] = {
      {"0", 10, 0, 0},
      {"7", 5, std::nullopt, std::nullopt},
      {"+12", 100, 12, std::nullopt},
      {"+0", 0, 0, std::nullopt},
      {"007", 10, 7, 7},
      {"256", 256, 256, 256},
      {"257", 256, std::nullopt, std::nullopt},
      {"0", 0, 0, 0},
      {"1", 0, std::nullopt, std::nullopt},
      {"65535", 65535, 65535, 65535},
      {"65536", 65535, std::nullopt, std::nullopt},
      {"4294967295", 4294967295U, 4294967295U, 4294967295U},
      {"4294967296", 4294967295U, std::nullopt, std::nullopt},
      {"18446744073709551615", kU64Max, kU64Max, kU64Max},
      {"018446744073709551615", kU64Max, kU64Max, kU64Max},
      {"18446744073709551616", kU64Max, std::nullopt, std::nullopt},
      {"99999999999999999999", kU64Max, std::nullopt, std::nullopt},
      {"", kU64Max, std::nullopt, std::nullopt},
      {"+", kU64Max, std::nullopt, std::nullopt},
      {"++1", kU64Max, std::nullopt, std::nullopt},
      {"-1", kU64Max, std::nullopt, std::nullopt},
      {"-0", kU64Max, std::nullopt, std::nullopt},
      {"1-", kU64Max, std::nullopt, std::nullopt},
      {"12a", kU64Max, std::nullopt, std::nullopt},
      {" 1", kU64Max, std::nullopt, std::nullopt},
      {"1 ", kU64Max, std::nullopt, std::nullopt},
      {"\xEF\xBC\x91", kU64Max, std::nullopt, std::nullopt}, // a full-width digit one
  };
  for (const Case& c : cases) {
    // The quotes make an empty text or an outer space visible in a failure message.
    EXPECT_EQ(parse_unsigned_decimal(c.text, c.max), c.value) << '"' << c.text << '"';
    EXPECT_EQ(parse_decimal_digits(c.text, c.max), c.digits) << '"' << c.text << '"';
  }
}

} // namespace
} // namespace kestrum::encoding
