// The server statistics snapshot: the sums with the linked servers' figures, the peak
// counters, and the snapshot of a runtime without catalogue or links.

#include "server_queries/server_stats_snapshot.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "observability/counters.hpp"

#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

TEST(ServerStatsSnapshotTest, SumsWithTheLinkedServers) {
  struct StatsCase {
    const char* what;
    LinkShareTotals linked;
    std::int64_t maxusers;
    std::uint64_t users;
    std::uint64_t files;
    std::uint64_t bytes;
    std::uint64_t max_users;
    std::uint64_t max_users_total;
  };
  const StatsCase cases[] = {
      {"no links", {}, 7, 3, 10, 1000, 7, 7},
      {"plain sums", {5, 20, 500, 9}, 7, 8, 30, 1500, 7, 16},
      // A linked user count that makes the 32-bit sum negative counts as 0.
      {"negative 32-bit users", {0xFFFFFFF0u, 0, 0, 0}, 7, 0, 10, 1000, 7, 7},
      {"negative linked bytes", {0, 0, static_cast<std::uint64_t>(-5000), 0}, 7, 3, 10, 0, 7, 7},
      // A missing peak counter counts as 0; a negative linked peak as well.
      {"missing counter", {0, 0, 0, 4}, -1, 3, 10, 1000, 0, 4},
      {"negative linked peak", {0, 0, 0, 0xFFFFFFFFu}, 7, 3, 10, 1000, 7, 7},
  };
  for (const StatsCase& c : cases) {
    SCOPED_TRACE(c.what);
    const MotdServerStatistics stats =
        combine_server_stats(3, 10, 1000, c.linked, c.maxusers, 2);
    EXPECT_EQ(stats.users_local, 3u);
    EXPECT_EQ(stats.users, c.users);
    EXPECT_EQ(stats.files, c.files);
    EXPECT_EQ(stats.bytes, c.bytes);
    EXPECT_EQ(stats.max_users, c.max_users);
    EXPECT_EQ(stats.max_users_total, c.max_users_total);
    EXPECT_EQ(stats.servers, 2u);
  }
  const MotdServerStatistics huge = combine_server_stats(
      0, 0, 0, {0, 0, 0, 5}, std::numeric_limits<std::int64_t>::max(), 0);
  EXPECT_EQ(huge.max_users_total, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 5);
}

TEST(ServerStatsSnapshotTest, WithoutCatalogueOrLinksOnlyTheUsersCount) {
  RegistryHarness harness;
  (void)harness.login({.name = "alice"});
  (void)harness.login({.name = "bob"});
  boost::asio::io_context io;
  SessionRuntime runtime;
  runtime.registry = harness.registry;
  runtime.activity = std::make_shared<ActivityHistory>();
  const auto snapshot = [&] {
    const MotdServerStatistics stats =
        testing::run_coro(io, [&] { return build_server_stats(runtime); });
    return std::array{stats.users_local, stats.files_local, stats.bytes_local, stats.users,
                      stats.files, stats.bytes, stats.max_users, stats.max_users_total,
                      stats.servers};
  };
  // The users counted now raise the peak before it is read.
  EXPECT_EQ(snapshot(), (std::array<std::uint64_t, 9>{2, 0, 0, 2, 0, 0, 2, 2, 0}));
  EXPECT_EQ(runtime.activity->network_users_peak.load(), 2u);
  // A peak seen earlier stays while fewer users are online.
  runtime.activity->raise_local_users_peak(5);
  EXPECT_EQ(snapshot(), (std::array<std::uint64_t, 9>{2, 0, 0, 2, 0, 0, 5, 5, 0}));
  // Without activity counters there is no peak: it reads 0.
  runtime.activity.reset();
  EXPECT_EQ(snapshot(), (std::array<std::uint64_t, 9>{2, 0, 0, 2, 0, 0, 0, 0, 0}));
}

} // namespace
} // namespace kestrum
