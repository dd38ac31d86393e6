/*
 * Runs a RealtimeHub on one io_context with inputs the tests control: process samples, activity
 * counters, a fixed wall clock and a monotonic clock moved by hand. A test changes an input and
 * then calls settle, which lets the hub's handlers react before anything is checked. Samples
 * become numbered documents only while a viewer is subscribed, and the viewer count is passed on
 * through the shared sampler state. No test waits for real time to pass.
 */
#include "admin/live/realtime_hub.hpp"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/uuid.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

class RealtimeHubTest : public ::testing::Test {
protected:
  void SetUp() override {
    RealtimeHubInputs inputs;
    inputs.process_samples = samples_;
    inputs.sampler = sampler_;
    inputs.activity = activity_;
    inputs.shutdown = shutdown_;
    inputs.wall_seconds = [] { return std::int64_t{1797588330}; }; // 2026-12-18T10:05:30Z
    // Reads now_ at each call, so a test moves the hub's clock by changing the member.
    inputs.monotonic = [this] { return now_; };
    started_.emplace(RealtimeHub::start(io_.get_executor(), std::move(inputs)));
    // Lets the hub's tasks reach their first wait, so that a test's first sample finds them
    // listening.
    settle();
  }
  void TearDown() override {
    // The hub's tasks have to end while the io_context and the inputs they use still exist.
    shutdown_->set(true);
    settle();
  }

  // Runs every handler that is ready, and those they make ready.
  void settle() { testing::poll_rounds(io_, 20); }

  void sample(double cpu) {
    ProcessSample next;
    next.cpu_percent = MetricReading<double>::current(cpu);
    next.resident_memory_bytes = MetricReading<std::uint64_t>::current(4096);
    samples_->set(next);
    settle();
  }

  RealtimeHub& hub() { return *started_->hub; }

  boost::asio::io_context io_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  std::shared_ptr<WatchValue<ProcessSample>> samples_ =
      std::make_shared<WatchValue<ProcessSample>>(ProcessSample{});
  std::shared_ptr<SamplerSharedState> sampler_ = std::make_shared<SamplerSharedState>();
  std::shared_ptr<ActivityHistory> activity_ = std::make_shared<ActivityHistory>();
  std::shared_ptr<ShutdownWatch> shutdown_ = make_shutdown_watch();
  // Declared last and so destroyed first, before the io_context whose executor the hub was given.
  std::optional<RealtimeHub::Started> started_;
};

TEST_F(RealtimeHubTest, IdleWithoutViewersAndTheFirstDocumentAtOnce) {
  // Nobody is subscribed, so this sample is not published: the first viewer below sees sequence 0
  // and an initializing reading, not 10 percent.
  sample(10);
  EXPECT_EQ(sampler_->realtime_subscribers.get(), 0u);

  RealtimeSubscription viewer = hub().subscribe();
  const auto first = viewer.current();
  EXPECT_EQ(first->sequence, 0u);
  EXPECT_EQ(first->expected_cadence_seconds, 2u);
  EXPECT_EQ(first->snapshot.process.cpu_percent,
            ProcessReading<double>::unsupported(std::nullopt, "initializing"));
  // The viewer count reaches the sampler through a handler, not inside subscribe itself.
  settle();
  EXPECT_EQ(sampler_->realtime_subscribers.get(), 1u);

  sample(12.5);
  EXPECT_EQ(viewer.poll(), WatchPoll::Changed);
  const auto published = viewer.current();
  EXPECT_EQ(published->sequence, 1u);
  EXPECT_EQ(published->epoch, first->epoch);
  EXPECT_EQ(published->snapshot.process.cpu_percent, ProcessReading<double>::current(12.5));
  EXPECT_EQ(published->snapshot.sampled_at_utc, "2026-12-18T10:05:30Z");
  // Its point went into the history.
  const DashboardHistoryDocument history = hub().dashboard_history();
  ASSERT_EQ(history.series.size(), 13u);
  EXPECT_EQ(history.series[3].points,
            (std::vector<MetricPoint>{{"2026-12-18T10:05:30Z", 12.5}}));

  { RealtimeSubscription gone = std::move(viewer); }
  settle();
  EXPECT_EQ(sampler_->realtime_subscribers.get(), 0u);
  sample(20);
  RealtimeSubscription again = hub().subscribe();
  // The sample of 20 arrived with no viewer present, so the sequence is still 1.
  EXPECT_EQ(again.current()->sequence, 1u);
}

TEST_F(RealtimeHubTest, RatesAreMeasuredFromTheActivation) {
  // The receive rate a new viewer is shown once `bytes` arrived over `span`.
  const auto rate_seen = [&](std::uint64_t bytes, std::chrono::seconds span) {
    RealtimeSubscription viewer = hub().subscribe();
    // The hub notices the new viewer here and takes its baseline of bytes and time. Without this
    // step the bytes added next could fall into the baseline and vanish from the rate.
    settle();
    activity_->received_bytes.add(bytes);
    now_ += span;
    sample(1);
    return viewer.current()->snapshot.receive_bytes_per_second;
  };
  EXPECT_EQ(rate_seen(1'000'000, 10s), 100'000u);
  // The viewer ended with the lambda; the hub must see that before the idle traffic is added.
  settle();
  // Traffic while nobody watched does not reach the next active period's rate.
  activity_->received_bytes.add(5'000'000);
  now_ += 100s;
  // From the new baseline, 2,000 bytes over 2 s give 1,000 per second. Measured from the earlier
  // period it would be 5,002,000 bytes over 102 s, about 49,000.
  EXPECT_EQ(rate_seen(2'000, 2s), 1'000u);
}

TEST_F(RealtimeHubTest, EveryRunHasItsOwnVersion4Epoch) {
  RealtimeHubInputs inputs;
  const RealtimeHub::Started other = RealtimeHub::start(io_.get_executor(), std::move(inputs));
  EXPECT_NE(other.hub->epoch(), hub().epoch());
  const std::string text = uuid_hyphenated(Uuid{hub().epoch()});
  // In the hyphenated form, character 14 is the version digit and character 19 carries the
  // variant, which is 8, 9, a or b.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  settle();
}

TEST_F(RealtimeHubTest, ShutdownEndsTheViewersWait) {
  RealtimeSubscription viewer = hub().subscribe();
  settle();
  shutdown_->set(true);
  settle();
  EXPECT_TRUE(viewer.ended());
  EXPECT_EQ(viewer.poll(), WatchPoll::Gone);
  // The count drops to zero although the viewer object is still alive, since shutdown ends the
  // hub's side of it.
  EXPECT_EQ(sampler_->realtime_subscribers.get(), 0u);
  EXPECT_TRUE(started_->publisher.outcome().has_value());
}

TEST_F(RealtimeHubTest, TheMinuteSourceStampsThePreviousMinute) {
  const std::shared_ptr<MinuteKpiSource> source = sampler_->kpi_source();
  ASSERT_NE(source, nullptr);
  ProcessSample minute;
  minute.cpu_percent = MetricReading<double>::current(3);
  minute.disk_free_bytes = 77;
  activity_->searches.add(4);
  // The minute has to be closed before the collection, which reports the searches of the last
  // closed minute.
  activity_->searches.roll_minute(1797588330);
  std::optional<MinuteKpis> kpis;
  // The coroutine refers to this lambda's captures, so the lambda must stay alive until settle has
  // run it to its end.
  auto collect = [&]() -> boost::asio::awaitable<void> {
    kpis = co_await source->collect_minute_kpis(minute);
  };
  boost::asio::co_spawn(io_, collect(), boost::asio::detached);
  settle();
  ASSERT_TRUE(kpis.has_value());
  EXPECT_EQ(kpis->searches, 4u);
  EXPECT_EQ(kpis->disk_free_bytes, 77u);
  EXPECT_FALSE(kpis->receive_bytes_per_second.has_value()); // the first sample has no rate
  const DashboardHistoryDocument history = hub().dashboard_history();
  // The wall clock stands at 10:05:30, so the last whole minute is the one that began at 10:04:00.
  EXPECT_EQ(history.series[3].points,
            (std::vector<MetricPoint>{{"2026-12-18T10:04:00Z", 3.0}}));
}

} // namespace
} // namespace kestrum
