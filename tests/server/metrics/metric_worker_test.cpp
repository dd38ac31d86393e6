#include "metrics/worker.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// 2026-12-18T12:01:00Z.
constexpr std::int64_t kWorkerMinute = 1797595260;

CompletedMinuteSample worker_sample(std::int64_t sampled_at, double cpu = 5.0) {
  CompletedMinuteSample sample;
  sample.sampled_at = sampled_at;
  sample.cpu_percent = cpu;
  sample.resident_memory_bytes = 1000;
  return sample;
}

MinuteInsertResult inserted_at(std::int64_t start) {
  return MinuteInsertOutcome{MinuteInsertOutcome::Kind::Inserted, start};
}

class MetricWorkerTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = Database::open(dir_.file("main.sqlite"));
    ASSERT_TRUE(opened.has_value());
    db_.emplace(std::move(*opened));
    MetricWorkerOptions options;
    options.write_line = [lines = lines_](std::string_view line) {
      std::lock_guard lock(lines->mutex);
      lines->text.emplace_back(line);
    };
    options.monotonic_now = [now = now_] { return *now; };
    options.sample_interval = sample_interval_;
    auto worker = start_metric_worker(io_.get_executor(), pool_, *db_, 2, std::move(options));
    ASSERT_TRUE(worker.has_value());
    worker_.emplace(std::move(*worker));
  }

  template <class MakeCoro>
  auto run(MakeCoro&& make) {
    return kestrum::testing::run_coro_beside_tasks(io_, std::forward<MakeCoro>(make));
  }

  MinuteInsertResult record(CompletedMinuteSample sample) {
    return run([&]() { return worker_->record_minute(sample); });
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(lines_->mutex);
    return lines_->text;
  }

  std::optional<std::string> column(const std::string& name, std::int64_t start) {
    auto connection = db_->open_connection();
    return query_optional_text(*connection,
                               "SELECT CAST(" + name +
                                   " AS TEXT) FROM metric_buckets WHERE bucket_start_utc=?1",
                               start)
        .value_or(std::nullopt);
  }

  struct Lines {
    std::mutex mutex;
    std::vector<std::string> text;
  };

  std::chrono::seconds sample_interval_ = 60s;
  testing::ScratchDir dir_;
  std::optional<Database> db_;
  asio::io_context io_;
  BlockingPool pool_{2};
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::shared_ptr<std::chrono::steady_clock::time_point> now_ =
      std::make_shared<std::chrono::steady_clock::time_point>();
  std::optional<MetricWorkerHandle> worker_;
};

TEST_F(MetricWorkerTest, AMinuteIsStoredOnceAndDuplicateLinesAreGated) {
  EXPECT_EQ(record(worker_sample(kWorkerMinute)), inserted_at(kWorkerMinute - 60));
  const MinuteInsertResult duplicate =
      MinuteInsertOutcome{MinuteInsertOutcome::Kind::Duplicate, kWorkerMinute - 60};
  EXPECT_EQ(record(worker_sample(kWorkerMinute + 59)), duplicate);
  *now_ += 30s;
  EXPECT_EQ(record(worker_sample(kWorkerMinute + 59)), duplicate);
  EXPECT_EQ(lines().size(), 1U);
  *now_ += 31s;
  EXPECT_EQ(record(worker_sample(kWorkerMinute + 59)), duplicate);
  const std::string expected =
      "metric completed-minute duplicate skipped: " + std::to_string(kWorkerMinute - 60);
  EXPECT_EQ(lines(), (std::vector<std::string>{expected, expected}));
}

TEST_F(MetricWorkerTest, BadSamplesAreRefusedAndTheWorkerGoesOn) {
  const double refused[] = {-0.5, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()};
  for (const double cpu : refused) {
    EXPECT_EQ(record(worker_sample(kWorkerMinute, cpu)),
              std::unexpected(MetricError::ConstraintFailed));
  }
  CompletedMinuteSample huge_memory = worker_sample(kWorkerMinute);
  huge_memory.resident_memory_bytes = std::uint64_t{1} << 63;
  EXPECT_EQ(record(huge_memory), std::unexpected(MetricError::ConstraintFailed));

  CompletedMinuteSample with_kpis = worker_sample(kWorkerMinute, -0.0);
  with_kpis.kpis.online_users = std::numeric_limits<double>::infinity();
  with_kpis.kpis.committed_files = 12.0;
  with_kpis.kpis.searches = 3;
  EXPECT_EQ(record(with_kpis), inserted_at(kWorkerMinute - 60));
  EXPECT_EQ(column("cpu_average", kWorkerMinute - 60), "0.0");
  EXPECT_EQ(column("online_users", kWorkerMinute - 60), std::nullopt);
  EXPECT_EQ(column("committed_files", kWorkerMinute - 60), "12.0");
  EXPECT_EQ(column("searches", kWorkerMinute - 60), "3");
  EXPECT_EQ(column("transfers", kWorkerMinute - 60), std::nullopt);
}

TEST_F(MetricWorkerTest, AnUnstorableCountEndsTheWorker) {
  CompletedMinuteSample sample = worker_sample(kWorkerMinute);
  sample.kpis.searches = std::uint64_t{1} << 63;
  EXPECT_EQ(record(sample), std::unexpected(MetricError::ConstraintFailed));
  EXPECT_EQ(run([&]() { return worker_->wait_end(); }),
            std::unexpected(MetricError::ConstraintFailed));
  EXPECT_EQ(record(worker_sample(kWorkerMinute + 60)),
            std::unexpected(MetricError::QueueClosed));
}

TEST_F(MetricWorkerTest, HistoryQueriesAnswerAndAFailedStatisticsQueryLeavesTheWorkerRunning) {
  ASSERT_EQ(record(worker_sample(kWorkerMinute)), inserted_at(kWorkerMinute - 60));
  const auto kpi = run([&]() { return worker_->load_kpi_history(0); });
  ASSERT_TRUE(kpi.has_value());
  EXPECT_EQ(kpi->size(), 1U);
  const auto day = run([&]() {
    return worker_->load_statistics_history(kWorkerMinute, 90, StatisticsRange::Day);
  });
  ASSERT_TRUE(day.has_value());
  ASSERT_EQ(day->size(), 1U);
  EXPECT_EQ(day->front().aggregate.cpu_average, 5.0);

  {
    auto connection = db_->open_connection();
    ASSERT_TRUE(connection->exec("PRAGMA ignore_check_constraints = ON").has_value());
    ASSERT_TRUE(connection
                    ->exec("INSERT INTO metric_buckets (bucket_start_utc, bucket_width_seconds, "
                           "cpu_average, cpu_maximum, memory_average, memory_maximum, "
                           "sample_count) VALUES (" +
                           std::to_string(kWorkerMinute - 300) + ", 60, 9, 1, 1, 1, 1)")
                    .has_value());
  }
  const auto broken = run([&]() {
    return worker_->load_statistics_history(kWorkerMinute, 90, StatisticsRange::Day);
  });
  EXPECT_EQ(broken, std::unexpected(MetricError::ConstraintFailed));
  // The worker goes on: minutes are still stored.
  EXPECT_EQ(record(worker_sample(kWorkerMinute + 60)), inserted_at(kWorkerMinute));
}

// Another connection holds the write lock past the busy timeout while a minute arrives:
// that minute is lost, the worker keeps answering, and the next minute is stored.
TEST_F(MetricWorkerTest, ABusyDatabaseLosesOneMinuteOnly) {
  ASSERT_EQ(record(worker_sample(kWorkerMinute)), inserted_at(kWorkerMinute - 60));
  auto holder = db_->open_connection();
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE").has_value());

  EXPECT_EQ(record(worker_sample(kWorkerMinute + 60)),
            std::unexpected(MetricError::DatabaseBusy));
  EXPECT_EQ(lines(), std::vector<std::string>{"metric completed-minute lost while the database "
                                              "is busy: " +
                                              std::to_string(kWorkerMinute)});
  const auto day = run([&]() {
    return worker_->load_statistics_history(kWorkerMinute + 60, 90, StatisticsRange::Day);
  });
  ASSERT_TRUE(day.has_value()); // readers go on beside the writer
  EXPECT_EQ(day->size(), 1U);

  ASSERT_TRUE(holder->exec("COMMIT").has_value());
  EXPECT_EQ(record(worker_sample(kWorkerMinute + 120)), inserted_at(kWorkerMinute + 60));
}

// A test's shorter sampler interval: every sample of a minute adds to its bucket.
class ShortIntervalMetricWorkerTest : public MetricWorkerTest {
protected:
  ShortIntervalMetricWorkerTest() { sample_interval_ = 5s; }
};

TEST_F(ShortIntervalMetricWorkerTest, EverySampleOfAMinuteAddsToItsBucket) {
  CompletedMinuteSample first = worker_sample(kWorkerMinute, 2.0);
  first.kpis.online_users = 3.0;
  first.kpis.receive_bytes_per_second = 10.0;
  first.kpis.searches = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - 1;
  first.kpis.transfers = 1;
  CompletedMinuteSample second = worker_sample(kWorkerMinute + 5, 6.0);
  second.resident_memory_bytes = 3000;
  second.kpis.receive_bytes_per_second = 30.0;
  second.kpis.searches = 5;
  second.kpis.transfers = 2;
  second.kpis.browses = 4;
  EXPECT_EQ(record(first), inserted_at(kWorkerMinute - 60));
  EXPECT_EQ(record(second), inserted_at(kWorkerMinute - 60));

  struct Expected {
    std::string column;
    std::optional<std::string> value;
  };
  const std::vector<Expected> expected{
      {"sample_count", "2"},
      {"cpu_average", "4.0"},
      {"cpu_maximum", "6.0"},
      {"memory_average", "2000.0"},
      {"memory_maximum", "3000"},
      // Counts add up, a sum past what SQLite holds stays at its largest integer.
      {"transfers", "3"},
      {"browses", "4"},
      {"searches", "9223372036854775807"},
      // Other figures are the latest sample's, or kept when it has none.
      {"receive_bytes_per_second", "30.0"},
      {"online_users", "3.0"},
      {"transmit_bytes_per_second", std::nullopt},
  };
  for (const Expected& e : expected) {
    EXPECT_EQ(column(e.column, kWorkerMinute - 60), e.value) << e.column;
  }
  const auto day = run([&]() {
    return worker_->load_statistics_history(kWorkerMinute, 90, StatisticsRange::Day);
  });
  ASSERT_TRUE(day.has_value());
  ASSERT_EQ(day->size(), 1U);
  EXPECT_EQ(day->front().aggregate.sample_count, 2U);

  // The next minute has a bucket of its own, and no sample was a duplicate.
  EXPECT_EQ(record(worker_sample(kWorkerMinute + 60)), inserted_at(kWorkerMinute));
  EXPECT_EQ(column("sample_count", kWorkerMinute), "1");
  EXPECT_TRUE(lines().empty());
}

TEST_F(MetricWorkerTest, TheWorkerStopsWhenAsked) {
  EXPECT_TRUE(run([&]() { return worker_->shutdown(); }).has_value());
  EXPECT_TRUE(run([&]() { return worker_->wait_end(); }).has_value());
  EXPECT_EQ(run([&]() { return worker_->shutdown(); }),
            std::unexpected(MetricError::QueueClosed));
}

} // namespace
} // namespace kestrum
