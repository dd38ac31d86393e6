/*
 * Starts the process metrics supervisor on a test io_context, shuts it down and reads how its
 * worker ended; a second test checks how the sample interval is read from text. The sink answers a
 * sample at once with its own time, so no database takes part.
 */
#include "observability/process_metrics_supervisor.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class SupervisorLifecycleSink final : public MetricSink {
public:
  asio::awaitable<MinuteInsertResult> record_minute(CompletedMinuteSample sample) const override {
    co_return MinuteInsertOutcome{MinuteInsertOutcome::Kind::Inserted, sample.sampled_at};
  }
};

TEST(ProcessMetricsSupervisor, RunsUntilShutDownAndReportsACleanEnd) {
  asio::io_context io;
  const auto sink = std::make_shared<const SupervisorLifecycleSink>();
  auto source = open_process_metrics();
  ASSERT_TRUE(source);

  // The zero interval is the error that gets reported, though this configuration also holds a null
  // source.
  const auto refused = ProcessMetricsSupervisor::start(
      io.get_executor(), ProcessMetricsConfig{nullptr, "/", nullptr}, sink, 0ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProcessMetricsError::IntervalNotPositive);

  auto started = ProcessMetricsSupervisor::start(
      io.get_executor(), ProcessMetricsConfig{std::move(*source), "/", nullptr}, sink, 60s);
  ASSERT_TRUE(started);
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    // Shutdown has to come before the wait below, because the worker runs until it is told to
    // stop.
    co_await started->supervisor->shutdown();
    const std::optional<ProcessMetricsEnd> end = co_await started->worker_end.wait();
    // The outer optional says that an end arrived, the inner result that it was not an error.
    EXPECT_TRUE(end.has_value() && end->has_value());
  });
}

// Only a whole number of seconds shorter than a minute shortens the interval; anything
// else a test or a stray environment might leave there keeps the minute.
TEST(ProcessMetricsSupervisor, TheSampleIntervalVariableShortensOnlyToWholeSecondsBelowAMinute) {
  // 4294967298 is 2^32 + 2, which would pass for 2 if it were cut to 32 bits; "+2" and " 2" are
  // forms that strtol would accept.
  const struct {
    const char* value;
    std::chrono::seconds interval;
  } cases[] = {
      {nullptr, 60s}, {"", 60s},   {"2", 2s},   {"1", 1s},   {"59", 59s},   {"0", 60s},
      {"60", 60s},    {"61", 60s}, {"-2", 60s}, {"+2", 60s}, {"2s", 60s},   {" 2", 60s},
      {"2.5", 60s},   {"abc", 60s}, {"4294967298", 60s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metric_sample_interval(c.value), c.interval) << (c.value ? c.value : "(unset)");
  }
}

} // namespace
} // namespace kestrum
