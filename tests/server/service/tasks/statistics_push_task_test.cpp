// The statistics push: the figures clients are shown, who gets them, what a full outbox
// costs its session, and that the stop ends the task whatever the period.

#include "service/tasks/statistics_push_task.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "observability/counters.hpp"

#include "runtime/session_runtime.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/outbox_logins.hpp"

namespace kestrum {
namespace statistics_push_task_test {
namespace {

using testing::DecodedFrame;
using Messages = std::vector<std::vector<DecodedFrame>>;

// Local and linked figures are added pairwise: 3 and 10 users give 13. Users and files are capped
// at the largest 32-bit signed value, bytes at the largest 64-bit one. One user more than the
// 32-bit maximum stays at the maximum instead of turning negative, and the last row starts from
// byte counts that are each beyond the signed range before they are added.
TEST(StatisticsPush, SumsSaturateInsteadOfWrapping) {
  constexpr std::uint64_t kInt32 = std::numeric_limits<std::int32_t>::max();
  constexpr std::uint64_t kInt64 = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::uint64_t local_users, local_files, local_bytes, linked_users, linked_files, linked_bytes;
    PushedStatistics figures;
  };
  const Case cases[] = {
      {3, 0, 0, 10, 5000, 3221225472, {13, 5000, 3221225472}},
      {kInt32,
       1,
       0,
       1,
       kInt32,
       0,
       {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(), 0}},
      {0, 0, kInt64, 0, 0, 5, {0, 0, std::numeric_limits<std::int64_t>::max()}},
      {0,
       0,
       ~std::uint64_t{0},
       0,
       0,
       ~std::uint64_t{0},
       {0, 0, std::numeric_limits<std::int64_t>::max()}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saturated_statistics(c.local_users, c.local_files, c.local_bytes, c.linked_users,
                                   c.linked_files, c.linked_bytes),
              c.figures);
  }
}

struct PushRoom {
  RegistryHarness harness;
  testing::OutboxLogins logins{harness};
  // The runtime shares this same object, so a test may set its sums after the room is built and
  // the next push uses them.
  std::shared_ptr<FakeRemoteDirectory> remote = std::make_shared<FakeRemoteDirectory>();
  std::shared_ptr<SessionRuntime> runtime = std::make_shared<SessionRuntime>();
  boost::asio::io_context io;
  StatisticsPushInputs inputs;

  PushRoom() {
    runtime->registry = harness.registry;
    runtime->max_payload = 2048;
    runtime->user_directory = remote;
    // Each room gets its own history, so the peaks a test reads come from its own pushes.
    runtime->activity = std::make_shared<ActivityHistory>();
    inputs.runtime = runtime;
  }
};

TEST(StatisticsPush, EveryClientButTheConsoleGetsTheNetworkFiguresAndTheProbe) {
  PushRoom room;
  room.remote->sums = {10, 5000, 3221225472};
  const SessionHandle first = room.logins.login({.name = "alice", .account = test_account(1)});
  const SessionHandle second = room.logins.login({.name = "alice", .account = test_account(1)});
  const SessionHandle bob = room.logins.login({.name = "bob"});
  const SessionHandle console = room.logins.login({.name = "console", .level = UserLevel::Console});
  testing::run_coro(room.io, [&] { return push_client_stats_once(room.inputs); });

  // One message with two frames, so the figures and the probe are queued together. The four
  // sessions count as 3 local users, which with the 10 linked ones gives 13. The 3221225472 bytes
  // are sent as 3, in units of 1073741824.
  const Messages pushed{{{214, "13 5000 3"}, {751, "server"}}};
  for (const SessionHandle& handle : {first, second, bob}) {
    EXPECT_EQ(room.logins.messages(handle), pushed);
  }
  EXPECT_TRUE(room.logins.messages(console).empty());
  // The pushed sums raise the peaks the statistics replies show.
  EXPECT_EQ(room.runtime->activity->network_users_peak.load(), 13U);
  EXPECT_EQ(room.runtime->activity->network_files_peak.load(), 5000U);
  // The peak keeps the full byte count, not the rounded figure the clients receive.
  EXPECT_EQ(room.runtime->activity->network_shared_bytes_peak.load(), 3221225472U);
}

TEST(StatisticsPush, AClientThatCannotTakeThePushIsClosed) {
  PushRoom room;
  // The first push fills the small outbox, the second finds it full.
  const SessionHandle slow = room.logins.login({.name = "slow"}, true, 8);
  const SessionHandle fine = room.logins.login({.name = "fine"});
  testing::run_coro(room.io, [&] { return push_client_stats_once(room.inputs); });
  // The first push must not close the session, which shows that the small limit alone is not the
  // reason.
  EXPECT_FALSE(room.harness.controls.at(slow).is_raised());
  testing::run_coro(room.io, [&] { return push_client_stats_once(room.inputs); });
  EXPECT_EQ(room.harness.reg().read_close_request(slow).kind, CloseRequestKind::StatsPushFull);
  EXPECT_TRUE(room.harness.controls.at(slow).is_raised());
  EXPECT_FALSE(room.harness.controls.at(fine).is_raised());
  // Both pushes reached the other client: closing one session does not cut the round short for the
  // rest.
  EXPECT_EQ(room.logins.messages(fine).size(), 2U);
}

TEST(StatisticsPush, TheStopEndsTheTaskInTheMiddleOfAPeriod) {
  // Runs with a period of 0 and with one of 300 seconds. Neither may push in the short time the
  // test takes, so a start of the task does not send figures at once.
  for (const std::uint64_t period : {std::uint64_t{0}, std::uint64_t{300}}) {
    PushRoom room;
    const SessionHandle alice = room.logins.login({.name = "alice"});
    WatchValue<std::uint64_t> period_secs(period);
    WatchValue<bool> stop(false);
    bool ended = false;
    auto period_watch = period_secs.subscribe(room.io.get_executor());
    auto stop_watch = stop.subscribe(room.io.get_executor());
    auto task = push_client_stats(room.inputs, std::move(period_watch), std::move(stop_watch));
    // The completion handler is the only sign that the task has ended. It writes to a local
    // variable, which must therefore outlive the runs of the context below.
    boost::asio::co_spawn(room.io, std::move(task), [&](std::exception_ptr) { ended = true; });
    // Gives the task 20 ms to start and reach its wait, so that the stop arrives during the wait
    // and not before the task has begun.
    testing::run_coro_beside_tasks(
        room.io, [] { return testing::pause_for(std::chrono::milliseconds(20)); });
    EXPECT_FALSE(ended);
    stop.set(true);
    // Two seconds are far less than the 300 of the longer period, so an end within them can only
    // come from the stop.
    room.io.run_for(std::chrono::seconds(2));
    EXPECT_TRUE(ended) << period;
    EXPECT_TRUE(room.logins.messages(alice).empty());
  }
}

} // namespace
} // namespace statistics_push_task_test
} // namespace kestrum
