#include "encoding/unsigned_decimal.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrum::encoding {
namespace {

TEST(UnsignedDecimal, ReadsDigitsWithOneOptionalPlusUpToTheMaximum) {
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 10, 0},
      {"7", 5, std::nullopt},
      {"+12", 100, 12},
      {"007", 10, 7},
      {"256", 256, 256},
      {"257", 256, std::nullopt},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"4294967295", 4294967295U, 4294967295U},
      {"4294967296", 4294967295U, std::nullopt},
      {"18446744073709551615", kU64Max, kU64Max},
      {"18446744073709551616", kU64Max, std::nullopt},
      {"99999999999999999999", kU64Max, std::nullopt},
      {"", kU64Max, std::nullopt},
      {"+", kU64Max, std::nullopt},
      {"++1", kU64Max, std::nullopt},
      {"-1", kU64Max, std::nullopt},
      {"1-", kU64Max, std::nullopt},
      {"12a", kU64Max, std::nullopt},
      {" 1", kU64Max, std::nullopt},
      {"1 ", kU64Max, std::nullopt},
      {"\xEF\xBC\x91", kU64Max, std::nullopt}, // a full-width digit one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_unsigned_decimal(c.text, c.max), c.value) << '"' << c.text << '"';
  }
}

} // namespace
} // namespace kestrum::encoding
