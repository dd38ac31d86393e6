#include "observability/counters.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using Minute = MinuteCounter::Minute;

TEST(MinuteCounterTest, RollLabelsTheMinuteBeforeTheCurrentWallClockMinute) {
  MinuteCounter counter;
  counter.add(3);
  counter.add(4);
  counter.roll_minute(6059); // the minute from 6000 is running
  EXPECT_EQ(counter.current(), 0u);
  EXPECT_EQ(counter.last_minute(), 7u);
  EXPECT_EQ(counter.total(), 7u);
  counter.roll_minute(6060);
  EXPECT_EQ(counter.last_minute(), 0u);
  EXPECT_EQ(counter.total(), 7u);
  EXPECT_EQ(counter.minutes(), (std::vector<Minute>{{5940, 7}, {6000, 0}}));
}

TEST(MinuteCounterTest, CountsSaturateAndTheHistoryKeepsOneDay) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  MinuteCounter counter;
  counter.add(max - 1);
  counter.add(5);
  EXPECT_EQ(counter.current(), max);
  counter.roll_minute(0);
  counter.add(1);
  counter.roll_minute(60);
  EXPECT_EQ(counter.total(), max);

  for (std::int64_t minute = 2; minute <= 1441; ++minute) {
    counter.roll_minute(minute * 60);
  }
  const std::vector<Minute> kept = counter.minutes();
  ASSERT_EQ(kept.size(), MinuteCounter::kMinutesKept);
  EXPECT_EQ(kept.front().start, 60); // the first entry (-60) is gone
  EXPECT_EQ(kept.back().start, 1440 * 60);
}

TEST(ActivityHistoryTest, SearchResultsAndBrowsedFilesSaturate) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  ActivityHistory history;
  history.count_search_result(0);
  EXPECT_EQ(history.successful_searches.load(), 0U);
  history.count_search_result(3);
  history.count_search_result(max);
  EXPECT_EQ(history.successful_searches.load(), 2U);
  EXPECT_EQ(history.search_hits.load(), max);
  history.add_files_browsed(0);
  history.add_files_browsed(max - 1);
  history.add_files_browsed(2);
  EXPECT_EQ(history.files_browsed.load(), max);
}

} // namespace
} // namespace kestrum
