#include "links/link_echoes.hpp"

#include <cstdint>
#include <set>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// A ping counts as back only once it has arrived, and only once; numbers stay apart from
// the operators' millisecond stamps of a fresh clock.
TEST(LinkEchoes, APingIsBackOnceItArrivedAndOnlyOnce) {
  LinkEchoes echoes;
  const std::uint32_t first = echoes.expect();
  const std::uint32_t second = echoes.expect();
  EXPECT_NE(first, second);
  EXPECT_GE(first, std::uint32_t{1} << 31U);
  EXPECT_GE(second, std::uint32_t{1} << 31U);

  EXPECT_FALSE(echoes.take(first)) << "not arrived yet";
  EXPECT_FALSE(echoes.arrived(12345)) << "an operator's ping is nobody's echo";
  EXPECT_TRUE(echoes.arrived(first));
  EXPECT_FALSE(echoes.take(second));
  EXPECT_TRUE(echoes.take(first));
  EXPECT_FALSE(echoes.take(first)) << "taken once";
  EXPECT_FALSE(echoes.arrived(first)) << "no longer awaited";

  echoes.forget(second);
  EXPECT_FALSE(echoes.arrived(second)) << "forgotten";
}

// Thousands of batches in a row never hand out a number still awaited.
TEST(LinkEchoes, NumbersInFlightStayDistinct) {
  LinkEchoes echoes;
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 5000; ++i) {
    EXPECT_TRUE(seen.insert(echoes.expect()).second) << i;
  }
}

} // namespace
} // namespace kestrum
