#include "observability/counters.hpp"

#include <cstdint>
#include <limits>
#include <thread>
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

// Every thread counts into a shard of its own: what any of them added is in the minute
// in progress, the roll moves all of it, and the sum saturates as one count would.
TEST(MinuteCounterTest, CountsFromManyThreadsAddUpAndSaturate) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t each;       // what every add adds
    std::uint64_t expected;   // the minute's count after all threads' adds
  };
  constexpr int kThreads = 20; // more than the shards: some threads share one
  constexpr int kAdds = 1000;
  for (const Case& c : {Case{3, 3u * kThreads * kAdds}, Case{max / 8, max}}) {
    MinuteCounter counter;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&counter, &c] {
        for (int i = 0; i < kAdds; ++i) {
          counter.add(c.each);
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    EXPECT_EQ(counter.current(), c.expected);
    counter.roll_minute(120);
    EXPECT_EQ(counter.current(), 0u);
    EXPECT_EQ(counter.last_minute(), c.expected);
    EXPECT_EQ(counter.total(), c.expected);
  }
}

TEST(MinuteCounterTest, RestoredMinutesGoBeforeTheHeldOnes) {
  MinuteCounter counter;
  counter.add(2);
  counter.roll_minute(6060); // holds the minute from 6000
  counter.restore_minutes(std::vector<Minute>{
      {5880, 4}, {5880, 9}, {5940, 5}, {6000, 8}, {6060, 1}}); // the last two are held or newer
  EXPECT_EQ(counter.minutes(), (std::vector<Minute>{{5880, 4}, {5940, 5}, {6000, 2}}));
  EXPECT_EQ(counter.total(), 2u);
  EXPECT_EQ(counter.last_minute(), 2u);

  MinuteCounter fresh;
  std::vector<Minute> day;
  for (std::int64_t minute = 0; minute < 1500; ++minute) {
    day.push_back({minute * 60, 1});
  }
  fresh.restore_minutes(day);
  const std::vector<Minute> kept = fresh.minutes();
  ASSERT_EQ(kept.size(), MinuteCounter::kMinutesKept);
  EXPECT_EQ(kept.front().start, 60 * 60); // the newest day of them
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

namespace kestrum {
namespace {

TEST(ActivityHistoryTest, PeaksOnlyRiseAndSinceStartSaturates) {
  ActivityHistory history;
  history.raise_network_peaks({10, 20, 30});
  history.raise_network_peaks({5, 25, 0});
  history.raise_local_users_peak(3);
  history.raise_local_users_peak(2);
  EXPECT_EQ(history.network_users_peak.load(), 10U);
  EXPECT_EQ(history.network_files_peak.load(), 25U);
  EXPECT_EQ(history.network_shared_bytes_peak.load(), 30U);
  EXPECT_EQ(history.local_users_peak.load(), 3U);

  history.logins.add(std::numeric_limits<std::uint64_t>::max());
  history.logins.roll_minute(120);
  history.logins.add(1);
  EXPECT_EQ(count_since_start(history.logins), std::numeric_limits<std::uint64_t>::max());
}

} // namespace
} // namespace kestrum
