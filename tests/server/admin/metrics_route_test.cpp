#include "admin/metrics_route.hpp"

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

// 2026-12-18T12:00:00Z.
constexpr std::int64_t kStatisticsNow = 1797595200;

class StatisticsRouteTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = Database::open(dir_.file("main.sqlite"));
    ASSERT_TRUE(opened.has_value());
    db_.emplace(std::move(*opened));
    auto worker = start_metric_worker(io_.get_executor(), pool_, *db_, 2);
    ASSERT_TRUE(worker.has_value());
    worker_.emplace(std::move(*worker));
  }

  void put(std::int64_t start, std::int64_t width, double cpu_average, double cpu_maximum) {
    auto connection = db_->open_connection();
    ASSERT_TRUE(connection->exec("PRAGMA ignore_check_constraints = ON").has_value());
    ASSERT_TRUE(execute(*connection,
                        "INSERT INTO metric_buckets (bucket_start_utc, bucket_width_seconds, "
                        "cpu_average, cpu_maximum, memory_average, memory_maximum, sample_count) "
                        "VALUES (?1, ?2, ?3, ?4, 2048.0, 4096, 1)",
                        start, width, cpu_average, cpu_maximum)
                    .has_value());
  }

  AdminResponse get(std::string query, StatisticsClock clock = [] {
    return std::optional<std::int64_t>(kStatisticsNow);
  }) {
    AdminRouter router = statistics_routes(StatisticsState{*worker_, std::move(clock)});
    AdminRequest request;
    request.method = "GET";
    request.path = "/api/v1/statistics";
    request.query = std::move(query);
    return kestrum::testing::run_coro_beside_tasks(io_, [&]() { return router.handle(request); });
  }

  testing::ScratchDir dir_;
  std::optional<Database> db_;
  asio::io_context io_;
  BlockingPool pool_{2};
  std::optional<MetricWorkerHandle> worker_;
};

TEST_F(StatisticsRouteTest, OnlyTheExactRangeTextsAreAccepted) {
  for (const std::string query : {"", "range=1d", "range=7D", "RANGE=7d", "range=7d&x=1",
                                  "x=1&range=7d", "range=7d ", "range=%37d", "range"}) {
    const AdminResponse response = get(query);
    EXPECT_EQ(response.status, 400U) << query;
    EXPECT_EQ(response.body, "{\"error\":\"invalid_statistics_query\"}") << query;
  }
  const AdminResponse empty = get("range=24h");
  EXPECT_EQ(empty.status, 200U);
  EXPECT_EQ(empty.body, "{\"range\":\"24h\",\"points\":[]}");
  EXPECT_EQ(get("range=7d").body, "{\"range\":\"7d\",\"points\":[]}");
}

TEST_F(StatisticsRouteTest, StoredBucketsAreWrittenWithTheirNumberForms) {
  put(kStatisticsNow - 120, 60, 3, 3);
  put(kStatisticsNow - 60, 60, 12.5, 20);
  const AdminResponse response = get("range=24h");
  EXPECT_EQ(response.status, 200U);
  EXPECT_EQ(response.body,
            "{\"range\":\"24h\",\"points\":["
            "{\"bucketStartUtc\":1797595080,\"bucketWidthSeconds\":60,\"cpuAverage\":3.0,"
            "\"cpuMaximum\":3.0,\"memoryAverage\":2048.0,\"memoryMaximum\":4096,\"sampleCount\":1},"
            "{\"bucketStartUtc\":1797595140,\"bucketWidthSeconds\":60,\"cpuAverage\":12.5,"
            "\"cpuMaximum\":20.0,\"memoryAverage\":2048.0,\"memoryMaximum\":4096,\"sampleCount\":1}"
            "]}");
}

TEST_F(StatisticsRouteTest, AnUnreadableClockOrABrokenBucketAnswers503) {
  EXPECT_EQ(get("range=24h", [] { return std::optional<std::int64_t>(); }).status, 503U);

  put(kStatisticsNow - 120, 60, 9, 1); // average above maximum
  const AdminResponse broken = get("range=24h");
  EXPECT_EQ(broken.status, 503U);
  EXPECT_EQ(broken.body, "{\"error\":\"statistics_unavailable\"}");
  // The worker goes on: once the damaged row is gone the route answers again.
  {
    auto connection = db_->open_connection();
    ASSERT_TRUE(execute(*connection, "DELETE FROM metric_buckets").has_value());
  }
  EXPECT_EQ(get("range=90d").status, 200U);
}

} // namespace
} // namespace kestrum
