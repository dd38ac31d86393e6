#include "core/saturating_count.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct Case {
  std::uint64_t a;
  std::uint64_t b;
  std::uint64_t sum;
  std::uint64_t product;
  std::uint64_t difference;
};

// Exact below the edge, held at it above: the largest value, one past it, and products
// of two 32-bit halves on either side of 2^64.
TEST(SaturatingCountTest, StopsAtTheEdgesInsteadOfWrapping) {
  const Case cases[] = {
      {0, 0, 0, 0, 0},
      {0, kMax, kMax, 0, 0},
      {kMax, 0, kMax, 0, kMax},
      {kMax, 1, kMax, kMax, kMax - 1},
      {kMax - 1, 1, kMax, kMax - 1, kMax - 2},
      {1, kMax, kMax, kMax, 0},
      {0xFFFF'FFFF, 0xFFFF'FFFF, 0x1'FFFF'FFFE, 0xFFFF'FFFE'0000'0001, 0},
      {0x1'0000'0000, 0x1'0000'0000, 0x2'0000'0000, kMax, 0},
      {kMax / 2 + 1, 2, kMax / 2 + 3, kMax, kMax / 2 - 1},
      {kMax / 2, 2, kMax / 2 + 2, kMax - 1, kMax / 2 - 2},
      {3, 5, 8, 15, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(saturating_mul(c.a, c.b), c.product) << c.a << " * " << c.b;
    EXPECT_EQ(saturating_sub(c.a, c.b), c.difference) << c.a << " - " << c.b;
  }
  static_assert(saturating_mul(kMax, kMax) == kMax);
}

} // namespace
} // namespace kestrum
