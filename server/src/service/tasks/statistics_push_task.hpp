#pragma once

// The statistics push: every "statsPushSecs" seconds each connected client (every level
// but Console) gets message 214 with the network's users, files and gigabytes (this
// server's distinct users and share catalogue plus what the linked servers report),
// followed in the same queued message by the liveness probe, message 751 "server". A
// client whose outbox cannot take it is closed (close request 2 and its close signal):
// that is how clients that stopped reading are shed.
//
// Sums saturate (users and files at 2^31 - 1, bytes at 2^63 - 1; a linked server's
// negative figure counts 0), so a large network never shows a wrapped figure. The
// statistics peaks are raised to the sums.
//
// Timing: the first push comes one period after the start, each next one a period after
// the last; a change of the period takes effect at once (last push + new period), and 0
// switches the push off. The task ends when the service stop signal turns true or goes.
//
// Each failed step writes "KESTRUM_STATS_PUSH_DEGRADED error_id=<id>" (share-totals,
// encode, encode-liveness-probe) and gives that push up, except the probe, without which
// the push goes on.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/watch_value.hpp"

namespace kestrum {

class BlockingPool;
struct SessionRuntime;
struct ShareCatalogue;

struct StatisticsPushInputs {
  std::shared_ptr<const SessionRuntime> runtime;
  std::shared_ptr<ShareCatalogue> catalogue; // null: no local files
  BlockingPool* pool = nullptr;
};

// The figures of one push after saturation.
struct PushedStatistics {
  std::int32_t users = 0;
  std::int32_t files = 0;
  std::int64_t bytes = 0;

  friend bool operator==(const PushedStatistics&, const PushedStatistics&) = default;
};
[[nodiscard]] PushedStatistics
saturated_statistics(std::uint64_t local_users, std::uint64_t local_files,
                     std::uint64_t local_bytes, std::uint64_t linked_users,
                     std::uint64_t linked_files, std::uint64_t linked_bytes) noexcept;

// One push, as above.
[[nodiscard]] boost::asio::awaitable<void> push_client_stats_once(StatisticsPushInputs inputs);

// The task; `period_secs` is the live "statsPushSecs".
[[nodiscard]] boost::asio::awaitable<void>
push_client_stats(StatisticsPushInputs inputs, WatchSubscription<std::uint64_t> period_secs,
                  WatchSubscription<bool> stop);

} // namespace kestrum
