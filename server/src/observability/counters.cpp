/*
 * Counts activity in two stages. Adds go to per-thread shards without a lock; roll_minute empties
 * the shards into the last-minute value, the total and a mutex-guarded history of minutes, which
 * minute_series turns into timestamped points. Peaks are separate atomics that raise_peak moves
 * upwards only. Nothing here calls roll_minute on a schedule, so until a caller does, counts stay
 * in the minute in progress.
 */
#include "observability/counters.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/saturating_count.hpp"
#include "core/utc_millis.hpp"

namespace kestrum {
namespace {

void saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t n) noexcept {
  std::uint64_t seen = counter.load();
  // A failed exchange reloads seen, so the sum is redone from the newest value. The qualified name
  // is needed: this overload hides the plain one here.
  while (!counter.compare_exchange_weak(seen, kestrum::saturating_add(seen, n))) {
  }
}

std::int64_t floor_to_minute(std::int64_t seconds) {
  std::int64_t minute = seconds / 60;
  // Division truncates towards zero, so times before 1970 need one step down: -61 gives -1, then
  // -2, hence -120.
  if (seconds % 60 < 0) {
    --minute;
  }
  return minute * 60;
}

} // namespace

void ActivityHistory::count_search_result(std::uint64_t hits) noexcept {
  if (hits == 0) {
    return;
  }
  saturating_add(successful_searches, 1);
  saturating_add(search_hits, hits);
}

void ActivityHistory::add_files_browsed(std::uint64_t files) noexcept {
  saturating_add(files_browsed, files);
}

std::uint64_t ActivityHistory::raise_peak(std::atomic<std::uint64_t>& peak, std::uint64_t value) noexcept {
  std::uint64_t seen = peak.load();
  // Ends once the stored peak is at least value or the exchange succeeds. After a success seen
  // still holds the old, lower peak, which is why the larger of the two is returned.
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
  return std::max(seen, value);
}

void ActivityHistory::raise_statistics_peaks(const StatisticsFigures& figures) noexcept {
  raise_peak(local_files_peak, figures.local.files);
  raise_peak(local_shared_bytes_peak, figures.local.bytes);
  raise_network_peaks(figures.network);
}

void ActivityHistory::raise_network_peaks(const NetworkShareFigures& network) noexcept {
  raise_peak(network_users_peak, network.users);
  raise_peak(network_files_peak, network.files);
  raise_peak(network_shared_bytes_peak, network.bytes);
}

void ActivityHistory::raise_local_users_peak(std::uint64_t users) noexcept {
  raise_peak(local_users_peak, users);
}

std::uint64_t count_since_start(const MinuteCounter& counter) noexcept {
  return saturating_add(counter.total(), counter.current());
}

namespace {

// The shard of the calling thread: threads take shards in turn as they first count.
std::size_t thread_shard(std::size_t shards) noexcept {
  static std::atomic<std::size_t> next{0};
  // The number is fixed per thread and shared by all counters; with 16 shards, the seventeenth
  // thread gets number 16 and wraps to shard 0.
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed);
  return shard % shards;
}

} // namespace

void MinuteCounter::add(std::uint64_t n) noexcept {
  saturating_add(current_[thread_shard(kShards)].count, n);
}

std::uint64_t MinuteCounter::current() const noexcept {
  std::uint64_t sum = 0;
  for (const Shard& shard : current_) {
    sum = saturating_add(sum, shard.count.load());
  }
  return sum;
}

void MinuteCounter::roll_minute(std::int64_t now_unix_seconds) {
  std::uint64_t count = 0;
  for (Shard& shard : current_) {
    // Reading and clearing in one atomic step means a concurrent add lands either in this minute
    // or in the next, and is neither lost nor counted twice.
    count = saturating_add(count, shard.count.exchange(0));
  }
  last_minute_.store(count);
  saturating_add(total_, count);
  std::lock_guard lock(minutes_mutex_);
  // The entry is stamped with the minute before the current one: a roll at second 125 floors to
  // 120 and is stored under 60.
  minutes_.push_back(Minute{floor_to_minute(now_unix_seconds) - 60, count});
  while (minutes_.size() > kMinutesKept) {
    minutes_.pop_front();
  }
}

void MinuteCounter::roll_minute() {
  roll_minute(std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count());
}

namespace {

MetricSeries minute_series(MetricId id, const MinuteCounter& counter) {
  MetricSeries series;
  series.id = id;
  series.expected_cadence_seconds = 60;
  for (const MinuteCounter::Minute& minute : counter.minutes()) {
    std::optional<std::string> stamp = format_utc_millis(minute.start * 1000);
    if (!stamp) {
      continue; // a clock before 1970 or past 9999 has no text
    }
    stamp->erase(19, 4); // whole minutes: no milliseconds
    series.points.push_back(MetricPoint{std::move(*stamp), static_cast<double>(minute.count)});
  }
  return series;
}

} // namespace

std::array<MetricSeries, 3> ActivityHistory::recent_series() const {
  return {minute_series(MetricId::Searches, searches),
          minute_series(MetricId::Transfers, transfers), minute_series(MetricId::Browses, browses)};
}

void MinuteCounter::restore_minutes(std::span<const Minute> stored) {
  std::lock_guard lock(minutes_mutex_);
  // With no held minutes the limit is the largest value, so it shuts out no real stored minute.
  const std::int64_t held_from =
      minutes_.empty() ? std::numeric_limits<std::int64_t>::max() : minutes_.front().start;
  std::vector<Minute> older;
  for (const Minute& minute : stored) {
    // Keeps starts strictly rising: with 600 the oldest held, stored 480, 540, 540, 600 yields 480
    // and 540.
    if (minute.start >= held_from || (!older.empty() && minute.start <= older.back().start)) {
      continue;
    }
    older.push_back(minute);
  }
  minutes_.insert(minutes_.begin(), older.begin(), older.end());
  while (minutes_.size() > kMinutesKept) {
    minutes_.pop_front();
  }
}

std::vector<MinuteCounter::Minute> MinuteCounter::minutes() const {
  // Copies under the lock, so callers can walk the result while another roll changes the history.
  std::lock_guard lock(minutes_mutex_);
  return {minutes_.begin(), minutes_.end()};
}

} // namespace kestrum
