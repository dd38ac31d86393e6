#include "platform/system_random.hpp"

#include <set>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(SystemRandom, NeverGivesTheLargestValue) {
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 200000; ++i) {
    const std::uint16_t value = random_u16();
    ASSERT_NE(value, 65535);
    seen.insert(value);
  }
  // Fresh values on every call: 200000 draws over 65535 values leave few out.
  EXPECT_GT(seen.size(), 60000U);
}

} // namespace
} // namespace kestrum
