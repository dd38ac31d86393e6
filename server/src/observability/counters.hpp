#pragma once

// Live activity counters of the server, per minute over the last day and in total since
// start. Hot paths add to a minute counter with lock-free saturating atomics; once a
// minute the roll-over task moves each counter's count of the ended minute into its
// bounded history.

#include <array>
#include <chrono>
#include <span>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "core/cache_line.hpp"
#include "core/share_figures.hpp"
#include "observability/metric_series.hpp"

namespace kestrum {

// One counted activity. Thread-safe.
class MinuteCounter {
public:
  // Completed minutes kept: one day.
  static constexpr std::size_t kMinutesKept = 1440;

  struct Minute {
    std::int64_t start = 0; // Unix seconds (UTC), a multiple of 60
    std::uint64_t count = 0;
    friend bool operator==(const Minute&, const Minute&) = default;
  };

  // Adds to the minute in progress; stays at the maximum instead of wrapping.
  void add(std::uint64_t n) noexcept;

  // Ends the minute in progress: its count becomes the last minute's, is added
  // (saturating) to the total and is kept as the entry of the wall-clock minute before
  // the one holding `now_unix_seconds`; the oldest entries beyond a day are dropped.
  void roll_minute(std::int64_t now_unix_seconds);
  // The same at the current wall-clock time.
  void roll_minute();

  // The count of the minute in progress (its shards summed, saturating).
  [[nodiscard]] std::uint64_t current() const noexcept;
  [[nodiscard]] std::uint64_t last_minute() const noexcept { return last_minute_.load(); }
  [[nodiscard]] std::uint64_t total() const noexcept { return total_.load(); }
  // The completed minutes, oldest first.
  [[nodiscard]] std::vector<Minute> minutes() const;
  // Puts minutes stored by an earlier run (oldest first) before the held ones: only
  // those older than the oldest held minute count (a minute rolled since the start
  // stays as counted), a minute given twice counts once, and the day's bound still
  // holds. The totals and the minute in progress are left alone.
  void restore_minutes(std::span<const Minute> stored);

private:
  // The minute in progress is counted in shards, each on a cache line of its own, and a
  // thread adds to the shard it was given at its first add: every event loop adds the
  // bytes of each read and each write, and one shared counter would move its line between
  // the loops' cores on every one of them. More threads than shards share some.
  static constexpr std::size_t kShards = 16;
  struct alignas(kCacheLineBytes) Shard {
    std::atomic<std::uint64_t> count{0};
  };
  std::array<Shard, kShards> current_{};
  std::atomic<std::uint64_t> last_minute_{0};
  std::atomic<std::uint64_t> total_{0};
  mutable std::mutex minutes_mutex_;
  std::deque<Minute> minutes_;
};

// What one statistics path computed: this server's share catalogue totals and the
// network's totals (this server's figures and the linked servers').
struct StatisticsFigures {
  ShareFigures local;
  NetworkShareFigures network;
};

// The activity counters of one service, shared by every task that counts something.
// It is the server's one store of peaks: the statistics replies, the administration's
// live figures and the statistics push all read and raise these.
struct ActivityHistory {
  MinuteCounter received_bytes;
  MinuteCounter transmitted_bytes;
  MinuteCounter logins;
  MinuteCounter searches;
  MinuteCounter browses;
  MinuteCounter transfers;
  // Totals since start, saturating: searches that found something and their results,
  // and the files returned by browses.
  std::atomic<std::uint64_t> successful_searches{0};
  std::atomic<std::uint64_t> search_hits{0};
  std::atomic<std::uint64_t> files_browsed{0};
  // The highest figures seen since start; only ever raised, by every path that computes
  // them: the statistics request and the statistics given at login, '>server stats',
  // the statistics push, the administration's live figures (raise_statistics_peaks),
  // and for the users online here each completed login. The committed-files peak of the
  // administration is local_files_peak.
  std::atomic<std::uint64_t> local_shared_bytes_peak{0};
  std::atomic<std::uint64_t> local_files_peak{0};
  std::atomic<std::uint64_t> network_users_peak{0};
  std::atomic<std::uint64_t> network_files_peak{0};
  std::atomic<std::uint64_t> network_shared_bytes_peak{0};
  std::atomic<std::uint64_t> local_users_peak{0};
  // The guild network's totals (its peers' figures and this server's), for the live
  // figures.
  std::atomic<std::uint64_t> guild_users_peak{0};
  std::atomic<std::uint64_t> guild_files_peak{0};

  // A finished search that returned `hits` results (none counts nothing).
  void count_search_result(std::uint64_t hits) noexcept;
  // A finished browse that returned `files` files.
  void add_files_browsed(std::uint64_t files) noexcept;

  // The local files and bytes peaks and the three network peaks, each to its figure.
  void raise_statistics_peaks(const StatisticsFigures& figures) noexcept;
  void raise_network_peaks(const NetworkShareFigures& network) noexcept;
  void raise_local_users_peak(std::uint64_t users) noexcept;
  // Raises `peak` to `value` when it is lower (an atomic maximum); answers the peak after.
  static std::uint64_t raise_peak(std::atomic<std::uint64_t>& peak, std::uint64_t value) noexcept;

  // The searches, transfers and browses series, in that order, as the dashboard history
  // shows them: a cadence of 60 seconds and one point per held minute, oldest first,
  // stamped with the minute's start.
  [[nodiscard]] std::array<MetricSeries, 3> recent_series() const;

  // The six minute counters in the order above (the roll-over order).
  [[nodiscard]] std::array<MinuteCounter*, 6> minute_counters() noexcept {
    return {&received_bytes, &transmitted_bytes, &logins, &searches, &browses, &transfers};
  }
};

// total + current of a counter, saturating: the count since start.
[[nodiscard]] std::uint64_t count_since_start(const MinuteCounter& counter) noexcept;

} // namespace kestrum
