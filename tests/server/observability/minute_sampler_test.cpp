#include "observability/minute_sampler.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

const steady_clock::time_point kSamplerZero{};

TEST(MinuteSamplerPieces, TheFirstTickIsOnTheNextBoundary) {
  EXPECT_EQ(delay_to_boundary(12h + 17s, 60s), std::chrono::nanoseconds(43s));
  EXPECT_EQ(delay_to_boundary(12h + 1min, 60s), std::chrono::nanoseconds(60s));
  EXPECT_EQ(delay_to_boundary(12h, 0s), std::nullopt);
  EXPECT_EQ(delay_to_boundary(-1s, 60s), std::nullopt);
}

TEST(MinuteSamplerPieces, CpuSmoothingWeighsEachValueByItsInterval) {
  CpuSmoothing smoothing;
  const auto current = [](double v) { return MetricReading<double>::current(v); };
  EXPECT_EQ(smoothing.smooth(current(99), kSamplerZero, 60s), current(99)); // no interval yet
  (void)smoothing.smooth(current(10), kSamplerZero + 30s, 60s);             // 30 s of 10
  // A reading without a value passes unchanged but still moves the last instant.
  const auto stale = MetricReading<double>::stale(5);
  EXPECT_EQ(smoothing.smooth(stale, kSamplerZero + 40s, 60s), stale);
  (void)smoothing.smooth(current(40), kSamplerZero + 50s, 60s); // 10 s of 40
  // 10 s of 70; the first entry (60 s old) leaves the window.
  EXPECT_EQ(smoothing.smooth(current(70), kSamplerZero + 60s, 60s),
            current((30 * 10 + 10 * 40 + 10 * 70) / 50.0));
}

TEST(MinuteSamplerPieces, RealtimeCadenceStepsDownAtOnceAndUpAfterThreeFastSamples) {
  RealtimeCadence cadence;
  cadence.record(2s, 0s); // as long as the 2 s interval: slow
  EXPECT_EQ(cadence.mode(), 1);
  cadence.record(1s, 2s); // late by 2 s of 5: slow
  EXPECT_EQ(cadence.mode(), 2);
  cadence.record(10s, 0s);
  EXPECT_EQ(cadence.mode(), 2);
  EXPECT_EQ(cadence.interval(), 10s);
  cadence.record(1s, 0s);
  cadence.record(1s, 0s);
  EXPECT_EQ(cadence.mode(), 2);
  cadence.record(1s, 0s);
  EXPECT_EQ(cadence.mode(), 1);
  for (int i = 0; i < 6; ++i) {
    cadence.record(1ms, 0s);
  }
  EXPECT_EQ(cadence.mode(), 0);
  EXPECT_EQ(cadence.interval(), 2s);
}

TEST(MinuteSamplerPieces, RateWindowMeasuresFromTheNewestSampleAMinuteOld) {
  RateWindow window;
  EXPECT_EQ(window.push_and_rate(kSamplerZero, 0), (RateWindow::Rate{false, 0}));
  EXPECT_EQ(window.push_and_rate(kSamplerZero + 30s, 3000), (RateWindow::Rate{true, 100}));
  EXPECT_EQ(window.push_and_rate(kSamplerZero + 61s, 6100), (RateWindow::Rate{true, 100}));
  // At 65 s the 30 s sample is only 35 s old: still measured from 0 s.
  EXPECT_EQ(window.push_and_rate(kSamplerZero + 65s, 6500), (RateWindow::Rate{true, 100}));
  // At 91 s the 0 s sample goes: measured from 30 s.
  EXPECT_EQ(window.push_and_rate(kSamplerZero + 91s, 3000), (RateWindow::Rate{true, 0}));
  RateWindow same_instant;
  (void)same_instant.push_and_rate(kSamplerZero, 0);
  EXPECT_EQ(same_instant.push_and_rate(kSamplerZero, 500), (RateWindow::Rate{true, 0}));
}

// Wall time starts just before a boundary of the chosen wall epoch; both clocks then run
// at the real pace. The wall clock starts at its first reading, not when it is made: on a
// busy machine the loop may first read it later than the 20 ms before the boundary, and
// would then wait for the next minute.
class SamplerTestClock final : public MetricsClock {
public:
  explicit SamplerTestClock(std::chrono::system_clock::time_point wall_start)
      : wall_start_(wall_start) {}
  std::chrono::system_clock::time_point wall_now() const override {
    const steady_clock::time_point now = steady_clock::now();
    std::lock_guard lock(mutex_);
    if (!real_start_) {
      real_start_ = now;
    }
    return wall_start_ +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(now - *real_start_);
  }
  steady_clock::time_point monotonic_now() const override { return steady_clock::now(); }

private:
  std::chrono::system_clock::time_point wall_start_;
  mutable std::mutex mutex_;
  mutable std::optional<steady_clock::time_point> real_start_;
};

class SamplerTestProbe final : public ProcessSampler {
public:
  ProcessSample sample_process(steady_clock::time_point) override {
    ProcessSample sample;
    sample.cpu_percent = first_ ? MetricReading<double>::unsupported(kReasonCpuRefreshTooSoon)
                                : MetricReading<double>::current(12.5);
    sample.resident_memory_bytes = MetricReading<std::uint64_t>::current(4096);
    first_ = false;
    return sample;
  }
  std::optional<HardwareDescription> sample_host() override { return std::nullopt; }

  bool first_ = false;
};

class SamplerTestSink final : public MetricSink {
public:
  asio::awaitable<MinuteInsertResult> record_minute(CompletedMinuteSample sample) const override {
    std::lock_guard lock(mutex);
    minutes.push_back(sample);
    if (answer) {
      co_return *answer;
    }
    co_return MinuteInsertOutcome{MinuteInsertOutcome::Kind::Inserted, sample.sampled_at - 60};
  }
  mutable std::mutex mutex;
  mutable std::vector<CompletedMinuteSample> minutes;
  std::optional<MinuteInsertResult> answer;
};

class SamplerSilentKpis final : public MinuteKpiSource {
public:
  asio::awaitable<MinuteKpis> collect_minute_kpis(ProcessSample) override {
    asio::steady_timer never(co_await asio::this_coro::executor, 24h);
    co_await never.async_wait(asio::use_awaitable);
    co_return MinuteKpis{};
  }
};

class MinuteSamplerLoopTest : public ::testing::Test {
protected:
  // Runs the loop with a cadence of `cadence` whose wall clock starts 20 ms before a
  // boundary, until `minutes` minutes reached the sink (or the loop ended).
  MinuteSamplerEnd run_loop(std::chrono::milliseconds cadence, std::size_t minutes) {
    auto probe = std::make_unique<SamplerTestProbe>();
    probe->first_ = unsupported_first_;
    MinuteSamplerInputs inputs{cadence,
                               std::make_shared<const SamplerTestClock>(wall_start_),
                               std::move(probe),
                               sink_,
                               std::make_shared<WatchValue<ProcessSample>>(ProcessSample{}),
                               stop_,
                               shared_};
    return testing::run_coro(io_, [&]() -> asio::awaitable<MinuteSamplerEnd> {
      auto loop = spawn_task(io_.get_executor(), "sampler", run_minute_kpi_sampler(std::move(inputs)));
      asio::steady_timer poll(io_.get_executor());
      while (!loop.outcome()) {
        {
          std::lock_guard lock(sink_->mutex);
          if (sink_->minutes.size() >= minutes) {
            break;
          }
        }
        poll.expires_after(5ms);
        co_await poll.async_wait(asio::use_awaitable);
      }
      stop_->set(true);
      auto outcome = co_await loop.join();
      co_return outcome ? *outcome : MinuteSamplerEnd(std::unexpected(ProcessMetricsError::TaskFailed));
    });
  }

  // 12:00:59.980 on the day the tests use.
  std::chrono::system_clock::time_point wall_start_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1797595259)) + 980ms;
  bool unsupported_first_ = false;
  asio::io_context io_;
  std::shared_ptr<SamplerTestSink> sink_ = std::make_shared<SamplerTestSink>();
  std::shared_ptr<WatchValue<bool>> stop_ = std::make_shared<WatchValue<bool>>(false);
  std::shared_ptr<SamplerSharedState> shared_ = std::make_shared<SamplerSharedState>();
};

TEST_F(MinuteSamplerLoopTest, TheFirstMinuteIsTakenOnTheWallClockBoundary) {
  ASSERT_TRUE(run_loop(60s, 1).has_value());
  ASSERT_EQ(sink_->minutes.size(), 1U);
  const CompletedMinuteSample& minute = sink_->minutes.front();
  EXPECT_EQ(minute.sampled_at, 1797595260); // 12:01:00
  EXPECT_EQ(minute.cpu_percent, 12.5);
  EXPECT_EQ(minute.resident_memory_bytes, 4096U);
  EXPECT_FALSE(minute.kpis.online_users.has_value()); // no KPI source installed
}

TEST_F(MinuteSamplerLoopTest, AMinuteWithoutACpuValueIsNotHandedOn) {
  unsupported_first_ = true;
  ASSERT_TRUE(run_loop(50ms, 1).has_value());
  ASSERT_EQ(sink_->minutes.size(), 1U);
  // The second boundary's sample is the first with a CPU value.
  EXPECT_DOUBLE_EQ(sink_->minutes.front().cpu_percent, 12.5);
}

TEST_F(MinuteSamplerLoopTest, ASilentKpiSourceTimesOutAndTheMinuteIsStoredWithoutKpis) {
  shared_->install_kpi_source(std::make_shared<SamplerSilentKpis>());
  const testing::CapturedLines captured;
  ASSERT_TRUE(run_loop(50ms, 1).has_value());
  ASSERT_EQ(sink_->minutes.size(), 1U);
  EXPECT_FALSE(sink_->minutes.front().kpis.searches.has_value());
  ASSERT_FALSE(captured.lines.empty());
  EXPECT_EQ(captured.lines.front(), "KESTRUM_MINUTE_KPI_TIMEOUT limit_seconds=0 written=null\n");
}

TEST_F(MinuteSamplerLoopTest, SinkErrorsEndTheLoopExceptABusyDatabase) {
  sink_->answer = std::unexpected(MetricError::DatabaseBusy);
  ASSERT_TRUE(run_loop(50ms, 2).has_value()); // went on after the first busy minute
  EXPECT_GE(sink_->minutes.size(), 2U);

  sink_->minutes.clear();
  sink_->answer = std::unexpected(MetricError::StorageFailed);
  stop_->set(false);
  EXPECT_EQ(run_loop(50ms, 5), std::unexpected(ProcessMetricsError::MetricStorageFailed));
  EXPECT_EQ(sink_->minutes.size(), 1U);
}

} // namespace
} // namespace kestrum
