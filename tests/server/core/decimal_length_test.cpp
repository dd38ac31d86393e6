#include "core/decimal_length.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// Every length is checked against the text std::to_string writes, at the edges where a
// digit is added and at the ends of the range.
TEST(DecimalLengthTest, MatchesTheWrittenText) {
  const std::vector<std::uint64_t> unsigned_values{
      0, 9, 10, 99, 100, 999'999'999, 1'000'000'000, std::numeric_limits<std::uint64_t>::max()};
  for (const std::uint64_t value : unsigned_values) {
    EXPECT_EQ(decimal_length(value), std::to_string(value).size()) << value;
  }
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::int64_t> signed_values{0, 9, 10, -1, -9, -10, -99, kHighest, kLowest};
  for (const std::int64_t value : signed_values) {
    EXPECT_EQ(signed_decimal_length(value), std::to_string(value).size()) << value;
  }
}

} // namespace
} // namespace kestrum
