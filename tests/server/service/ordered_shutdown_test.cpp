// The ordered shutdown over fake parts that record what they did: the fixed order, one
// line per failing step with the rest still run, the limits each step is given, and the
// transfer-totals outcome as the only result.

#include "service/ordered_shutdown.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace ordered_shutdown_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What each fake step answers; the defaults are a clean run.
struct Answers {
  // In the optional strings, nullopt means the step went well; a value is the error text that
  // should end up in the step's line.
  std::optional<std::string> link_notice;
  // Failure has two levels here: the outer one holds a string when the job itself broke, the inner
  // one holds the registry's error when the job ran but the save failed. The default is success at
  // both.
  ShutdownJob<std::expected<void, SessionRegistryError>> totals{};
  std::optional<std::string> supervisor;
  std::optional<std::string> share_writer;
  ShutdownJob<void> share_store{};
  ShutdownJob<void> operation_store{};
  int temp_warnings = 0;
  // Three outcomes: true is a confirmed flush, false is a flush that was not confirmed in time,
  // and an error string is a job that failed.
  ShutdownJob<bool> channel_log = true;
};

// The two vectors do not line up by index: every fake adds to steps, but only the four that
// receive a limit add to limits.
struct Recorder {
  std::vector<std::string> steps;
  std::vector<std::chrono::nanoseconds> limits;
};

// The returned callables hold a reference to record, so it must outlive them. They hold answers by
// copy, so a temporary Answers can be passed and later changes to it have no effect.
ShutdownSteps all_steps(Recorder& record, const Answers& answers) {
  ShutdownSteps steps;
  const auto note = [&record](const char* name) { record.steps.emplace_back(name); };
  steps.begin = [note]() -> asio::awaitable<void> {
    note("begin");
    co_return;
  };
  // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
  // ShutdownSteps holding it must stay alive until the awaitable has finished.
  steps.notify_links = [note, answers]() -> asio::awaitable<std::optional<std::string>> {
    note("link-notice");
    co_return answers.link_notice;
  };
  // This step and remove_share_temp are plain calls, not coroutines, so they note themselves as
  // soon as they are called.
  steps.stop_link_runtime = [note] { note("link-runtime"); };
  steps.stop_outbound_links = [note, &record](std::chrono::nanoseconds limit)
      -> asio::awaitable<void> {
    note("outbound-links");
    record.limits.push_back(limit);
    co_return;
  };
  steps.stop_guild = [note, &record](std::chrono::nanoseconds limit) -> asio::awaitable<void> {
    note("guild");
    record.limits.push_back(limit);
    co_return;
  };
  steps.drain_listeners = [note, &record](std::chrono::nanoseconds limit)
      -> asio::awaitable<void> {
    note("listeners");
    record.limits.push_back(limit);
    co_return;
  };
  steps.save_transfer_totals = [note, answers]()
      -> asio::awaitable<ShutdownJob<std::expected<void, SessionRegistryError>>> {
    note("transfer-totals");
    co_return answers.totals;
  };
  steps.join_supervisor = [note, answers]() -> asio::awaitable<std::optional<std::string>> {
    note("supervisor");
    co_return answers.supervisor;
  };
  steps.join_share_writer = [note, answers]() -> asio::awaitable<std::optional<std::string>> {
    note("share-writer");
    co_return answers.share_writer;
  };
  steps.close_share_store = [note, answers]() -> asio::awaitable<ShutdownJob<void>> {
    note("share-store");
    co_return answers.share_store;
  };
  steps.close_operation_store = [note, answers]() -> asio::awaitable<ShutdownJob<void>> {
    note("operation-store");
    co_return answers.operation_store;
  };
  steps.remove_share_temp = [note, answers] {
    note("share-temp");
    return answers.temp_warnings;
  };
  steps.flush_channel_log = [note, answers, &record](std::chrono::nanoseconds limit)
      -> asio::awaitable<ShutdownJob<bool>> {
    note("channel-log");
    record.limits.push_back(limit);
    co_return answers.channel_log;
  };
  return steps;
}

// The full expected order, compared as a whole, so a missing, repeated or swapped step fails the
// test. The share writer is joined before its store closes, and temp removal follows both stores.
const std::vector<std::string> kEveryStep = {
    "begin",      "link-notice",  "link-runtime", "outbound-links",  "guild",      "listeners",
    "transfer-totals", "supervisor", "share-writer", "share-store", "operation-store",
    "share-temp", "channel-log"};

std::expected<void, SessionRegistryError> run(ShutdownSteps steps,
                                              ShutdownLimits limits = ShutdownLimits{}) {
  asio::io_context io;
  // The lambda moves steps out, so it can be called only once per run; a second call would pass on
  // a moved-from object.
  return testing::run_coro(io, [&] { return run_ordered_shutdown(std::move(steps), limits); });
}

TEST(OrderedShutdown, RunsEveryStepInOrderWithItsLimit) {
  Recorder record;
  testing::CapturedLines lines;
  // Four different values, so a limit handed to the wrong step shows up in the comparison.
  const ShutdownLimits limits{60s, 7s, 9s, 5s};
  EXPECT_TRUE(run(all_steps(record, Answers{}), limits).has_value());
  EXPECT_EQ(record.steps, kEveryStep);
  // Limits appear in the order the steps run, not in field order: outbound links get 60s (first
  // field), the guild 5s (fourth), listeners 7s (second) and the channel log 9s (third).
  EXPECT_EQ(record.limits, (std::vector<std::chrono::nanoseconds>{60s, 5s, 7s, 9s}));
  EXPECT_TRUE(lines.lines.empty());
}

TEST(OrderedShutdown, AFailingStepWritesItsLineAndTheRestStillRuns) {
  struct Case {
    const char* name;
    std::function<void(Answers&)> fail;
    std::vector<std::string> lines;
    // The error the whole run must return; nullopt means the failure is only logged and the run
    // still succeeds.
    std::optional<SessionRegistryError> outcome;
  };
  const std::vector<Case> cases = {
      {"link notice", [](Answers& a) { a.link_notice = "RuntimeUnavailable"; },
       {"KESTRUM_SHUTDOWN_DEGRADED link-notify error=RuntimeUnavailable\n"}, std::nullopt},
      {"cleanup worker job",
       [](Answers& a) { a.totals = std::unexpected(std::string("worker panicked")); },
       {"KESTRUM_SHUTDOWN_DEGRADED cleanup-worker-join error=worker panicked\n",
        "KESTRUM_SHUTDOWN_DEGRADED transfer-totals-save error=session transfer counters could "
        "not be persisted\n"},
       SessionRegistryError::TransferPersistenceFailed},
      {"transfer totals",
       [](Answers& a) {
         // The inner expected is built explicitly so that the error lands on the inner level: the
         // job ran, but the save failed. That gives one line and returns LockPoisoned unchanged,
         // while the outer failure in the case above gives two lines and
         // TransferPersistenceFailed.
         a.totals = std::expected<void, SessionRegistryError>(
             std::unexpected(SessionRegistryError::LockPoisoned));
       },
       {"KESTRUM_SHUTDOWN_DEGRADED transfer-totals-save error=session registry lock is "
        "poisoned\n"},
       SessionRegistryError::LockPoisoned},
      {"supervisor", [](Answers& a) { a.supervisor = "task was cancelled"; },
       {"KESTRUM_SHUTDOWN_DEGRADED auxiliary-listener-join error=task was cancelled\n"},
       std::nullopt},
      {"share writer", [](Answers& a) { a.share_writer = "share-storage-io"; },
       {"KESTRUM_SHARE_RUNTIME_WORKER_FAILED error_id=share-storage-io\n"}, std::nullopt},
      {"share store", [](Answers& a) { a.share_store = std::unexpected(std::string("gone")); },
       {"KESTRUM_SHUTDOWN_DEGRADED share-store-close error=gone\n"}, std::nullopt},
      {"operation store",
       [](Answers& a) { a.operation_store = std::unexpected(std::string("gone")); },
       {"KESTRUM_SHUTDOWN_DEGRADED operation-store-close error=gone\n"}, std::nullopt},
      {"share temp", [](Answers& a) { a.temp_warnings = 1; },
       {"KESTRUM_SHARE_TEMP_CLEANUP_WARNING warning_count=1\n"}, std::nullopt},
      {"channel log not confirmed", [](Answers& a) { a.channel_log = false; },
       {"KESTRUM_SHUTDOWN_DEGRADED channel-log-flush timed-out\n"}, std::nullopt},
      {"channel log job", [](Answers& a) { a.channel_log = std::unexpected(std::string("x")); },
       {"KESTRUM_SHUTDOWN_DEGRADED channel-log-flush error=x\n"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers answers;
    // Answers starts clean for each case, so exactly one step fails.
    c.fail(answers);
    Recorder record;
    // Recorder and captured lines are also new for each case, which lets both be compared exactly
    // instead of searched.
    testing::CapturedLines lines;
    const auto outcome = run(all_steps(record, answers));
    // The step list is the same for every case, which proves that no failure cuts the shutdown
    // short.
    EXPECT_EQ(record.steps, kEveryStep);
    EXPECT_EQ(lines.lines, c.lines);
    if (c.outcome) {
      // ASSERT rather than EXPECT, because reading error() on a successful result is undefined; a
      // failure here leaves the test and skips the remaining cases.
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), *c.outcome);
    } else {
      EXPECT_TRUE(outcome.has_value());
    }
  }
}

TEST(OrderedShutdown, PartsThatDidNotStartAreSkippedSilently) {
  Recorder record;
  ShutdownSteps every = all_steps(record, Answers{});
  // No links, guild, shares, operation log or channel log.
  ShutdownSteps steps;
  // Only these five callables are copied over; the others stay empty, which is how a part that
  // never started is represented. The copies still write to the same record.
  steps.begin = every.begin;
  steps.drain_listeners = every.drain_listeners;
  steps.save_transfer_totals = every.save_transfer_totals;
  steps.join_supervisor = every.join_supervisor;
  steps.remove_share_temp = every.remove_share_temp;
  testing::CapturedLines lines;
  EXPECT_TRUE(run(std::move(steps)).has_value());
  // The five steps keep their relative order, and the empty ones leave neither a note nor a line.
  EXPECT_EQ(record.steps, (std::vector<std::string>{"begin", "listeners", "transfer-totals",
                                                    "supervisor", "share-temp"}));
  EXPECT_TRUE(lines.lines.empty());
  // With every callable empty, even the transfer-totals save, the result must still be success.
  EXPECT_TRUE(run(ShutdownSteps{}).has_value()) << "nothing at all";
}

} // namespace
} // namespace ordered_shutdown_test
} // namespace kestrum
