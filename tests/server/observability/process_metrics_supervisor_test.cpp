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

  const auto refused = ProcessMetricsSupervisor::start(
      io.get_executor(), ProcessMetricsConfig{nullptr, "/", nullptr}, sink, 0ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProcessMetricsError::IntervalNotPositive);

  auto started = ProcessMetricsSupervisor::start(
      io.get_executor(), ProcessMetricsConfig{std::move(*source), "/", nullptr}, sink, 60s);
  ASSERT_TRUE(started);
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    co_await started->supervisor->shutdown();
    const std::optional<ProcessMetricsEnd> end = co_await started->worker_end.wait();
    EXPECT_TRUE(end.has_value() && end->has_value());
  });
}

} // namespace
} // namespace kestrum
