#include "startup/serve_end.hpp"

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "async/shutdown_watch.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using Cause = ServeEnding::Cause;

AdminServerOutcome admin_clean() {
  return AdminServerOutcome(AdminServerResult());
}
// Two expecteds are nested here: the outer one holds a value because the task itself ran to its
// end, the inner one holds the server's error.
AdminServerOutcome admin_error() {
  return AdminServerOutcome(
      AdminServerResult(std::unexpected(AdminStartError::server_failed("listener lost"))));
}
// The failure sits in the outer expected, so there is no server result at all. The true flag gives
// "task was cancelled"; with false, as in the "boom" row below, the message is printed instead.
AdminServerOutcome admin_cancelled() {
  return AdminServerOutcome(std::unexpected(TaskFailure{true, ""}));
}
MetricWorkerEnd metric_error(MetricError error) {
  return MetricWorkerEnd(std::unexpected(error));
}

// Rows that carry two failures pin the ranking: "metric worker failed" also holds an
// administration error, yet only the metric line is expected. The cause matters as well: a metric
// error reads "failed" when the worker ended first and "shutdown failed" when a shutdown was
// requested. An empty metric status is an error only if the worker was the cause.
TEST(ServeExit, FirstMatchingRowDecides) {
  struct Case {
    std::string name;
    ServeEnding ending;
    int code;
    std::optional<std::string> line;
  };
  const std::string admin_report =
      R"({"source":"administration server failed: listener lost","stage":"serve-admin"})";
  // Each ending gives the cause, whether the service shut down properly, the metric worker's
  // status and the administration outcome, in that order. A false second field gives code 1 with
  // no line.
  const Case cases[] = {
      {"orderly", {Cause::ShutdownRequested, true, {}, admin_clean()}, 0, std::nullopt},
      {"admin server ended cleanly",
       {Cause::AdminServerEnded, true, {}, admin_clean()},
       0,
       std::nullopt},
      {"service shutdown failed outranks all",
       {Cause::MetricWorkerEnded, false, {}, std::nullopt},
       1,
       std::nullopt},
      {"metric worker stopped by itself",
       {Cause::MetricWorkerEnded, true, {}, std::nullopt},
       1,
       "metric worker stopped before application shutdown"},
      {"metric worker failed",
       {Cause::MetricWorkerEnded, true, metric_error(MetricError::StorageFailed),
        admin_error()},
       1,
       "metric worker failed: metric storage failed"},
      {"metric worker could not be stopped",
       {Cause::ShutdownRequested, true, metric_error(MetricError::QueueClosed),
        admin_error()},
       1,
       "metric worker shutdown failed: metric command queue is closed"},
      {"administration task cancelled",
       {Cause::ShutdownRequested, true, {}, admin_cancelled()},
       1,
       "administration task failed: task was cancelled"},
      {"administration task failed",
       {Cause::AdminServerEnded,
        true,
        {},
        AdminServerOutcome(std::unexpected(TaskFailure{false, "boom"}))},
       1,
       "administration task failed: boom"},
      {"administration server error",
       {Cause::AdminServerEnded, true, {}, admin_error()},
       1,
       admin_report},
  };
  for (const Case& c : cases) {
    const ServeExit exit = decide_serve_exit(c.ending);
    EXPECT_EQ(exit.code, c.code) << c.name;
    EXPECT_EQ(exit.line, c.line) << c.name;
  }
}

// An administration server stand-in that runs until `stop` and then ends with `result`.
asio::awaitable<AdminServerResult> admin_until(std::shared_ptr<WatchValue<bool>> stop,
                                               AdminServerResult result) {
  // The current value is tested before the first wait, so a stop set before this task runs is not
  // missed. A false from changed() also ends the loop.
  auto subscription = stop->subscribe(co_await asio::this_coro::executor);
  while (!subscription.current()) {
    if (!co_await subscription.changed()) {
      break;
    }
  }
  co_return result;
}

class WaitServeEndTest : public ::testing::Test {
protected:
  // Runs one wait with an administration task that ends with `admin_result` once
  // `admin_stop` is set, and a running metric worker; `act` makes one event happen.
  template <class Act>
  ServeEnd wait(Act act, AdminServerResult admin_result = {}) {
    const auto executor = io_.get_executor();
    // The worker and the task are locals of this call, while the loop and the pool they run on
    // belong to the fixture and outlive them.
    auto metric_worker =
        start_metric_worker(executor, pool_, Database::without_migration(dir_.file("main.sqlite")), 1);
    EXPECT_TRUE(metric_worker);
    const auto admin = spawn_task(executor, "admin", admin_until(admin_stop_, admin_result));
    std::optional<ServeEnd> end;
    testing::run_coro(io_, [&]() -> asio::awaitable<void> {
      // The act is awaited to its end before the wait starts, so the wait must also recognise an
      // event that has already happened.
      co_await act(*metric_worker);
      // The wait consumes its arguments, so it gets copies; the originals are still needed for the
      // joins below.
      auto admin_branch = admin;
      auto metric_branch = *metric_worker;
      auto shutdown_branch = shutdown_;
      end = co_await wait_serve_end(std::move(admin_branch), std::move(metric_branch),
                                    std::move(shutdown_branch));
      // Neither task may be left running when the coroutine returns. The results are dropped
      // because the test may already have ended one of them: a second worker shutdown, for
      // example, answers QueueClosed.
      admin_stop_->set(true);
      (void)co_await metric_worker->shutdown();
      (void)co_await admin.join();
      (void)co_await metric_worker->wait_end();
    });
    return *end;
  }

  // GoogleTest builds a new fixture for each test, so a watch set to true in one test starts as
  // false in the next.
  asio::io_context io_;
  BlockingPool pool_{1};
  testing::ScratchDir dir_;
  std::shared_ptr<ShutdownWatch> shutdown_ = make_shutdown_watch();
  std::shared_ptr<WatchValue<bool>> admin_stop_ = std::make_shared<WatchValue<bool>>(false);
};

TEST_F(WaitServeEndTest, AShutdownRequestedBeforeTheWaitIsSeenAtOnce) {
  // Set before anyone subscribes: a wait that looked only for later changes would miss it.
  shutdown_->set(true);
  const ServeEnd end = wait([](const MetricWorkerHandle&) -> asio::awaitable<void> { co_return; });
  EXPECT_TRUE(std::holds_alternative<ShutdownRequested>(end));
}

TEST_F(WaitServeEndTest, TheAdministrationServerEnding) {
  const AdminServerResult failure = std::unexpected(AdminStartError::server_failed("x"));
  const ServeEnd end = wait(
      [this](const MetricWorkerHandle&) -> asio::awaitable<void> {
        admin_stop_->set(true);
        co_return;
      },
      failure);
  ASSERT_TRUE(std::holds_alternative<AdminServerEnded>(end));
  const auto& outcome = std::get<AdminServerEnded>(end).outcome;
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(error_text(outcome->error()), "administration server failed: x");
}

TEST_F(WaitServeEndTest, TheMetricWorkerEnding) {
  // The worker is stopped directly, without the shutdown watch, so its status is a success and yet
  // it is the event that ends the wait.
  const ServeEnd end = wait([](const MetricWorkerHandle& worker) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await worker.shutdown());
  });
  ASSERT_TRUE(std::holds_alternative<MetricWorkerEnded>(end));
  EXPECT_TRUE(std::get<MetricWorkerEnded>(end).status);
}

TEST(MetricWorker, StopsOnRequestAndRefusesASecondRequest) {
  asio::io_context io;
  BlockingPool pool(1);
  const testing::ScratchDir dir;
  const auto worker = start_metric_worker(io.get_executor(), pool,
                                          Database::without_migration(dir.file("main.sqlite")), 4);
  ASSERT_TRUE(worker);
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await worker->shutdown());
    EXPECT_TRUE(co_await worker->wait_end());
    EXPECT_EQ(co_await worker->shutdown(), metric_error(MetricError::QueueClosed));
  });
}

} // namespace
} // namespace kestrum
