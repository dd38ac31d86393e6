/*
 * Checks that counts and deadlines too large for the steady clock stop at a limit instead of
 * overflowing.
 */
#include "core/saturating_duration.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(SaturatingDurationTest, ConvertsSmallCountsExactly) {
  EXPECT_EQ(saturating_millis(0), milliseconds(0));
  EXPECT_EQ(saturating_millis(5000), milliseconds(5000));
  EXPECT_EQ(saturating_seconds(30), milliseconds(30'000));
}

TEST(SaturatingDurationTest, ClampsWhereTheClockWouldOverflow) {
  const milliseconds max = max_timer_duration();
  // The largest value must still convert to the clock's own ticks.
  EXPECT_LE(std::chrono::duration_cast<Clock::duration>(max), Clock::duration::max());
  // The cap itself, one past it and the largest count must all give the cap.
  for (const std::uint64_t count :
       {static_cast<std::uint64_t>(max.count()), static_cast<std::uint64_t>(max.count()) + 1,
        std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_EQ(saturating_millis(count), max) << count;
  }
  EXPECT_EQ(saturating_seconds(std::numeric_limits<std::uint64_t>::max()), max);
  // Integer division drops any part of a second, so the quotient times 1000 could fall short of
  // the cap. The conversion must still give exactly the cap here, and stay below it for one second
  // less.
  EXPECT_EQ(saturating_seconds(static_cast<std::uint64_t>(max.count()) / 1000), max);
  EXPECT_LT(saturating_seconds(static_cast<std::uint64_t>(max.count()) / 1000 - 1), max);
}

TEST(SaturatingDurationTest, DeadlinesStopAtTheClockMaximum) {
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(saturating_deadline(now, milliseconds(1500)), now + milliseconds(1500));
  // Adding the capped wait to the current time would pass the end of the clock, so the deadline is
  // held there.
  EXPECT_EQ(saturating_deadline(now, saturating_millis(std::numeric_limits<std::uint64_t>::max())),
            Clock::time_point::max());
  // A negative wait counts as none: the deadline is never earlier than now.
  EXPECT_EQ(saturating_deadline(now, milliseconds(-5)), now);
}

} // namespace
} // namespace kestrum
