#include "metrics/kpi_history.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json_codec.hpp"

namespace kestrum {
namespace {

// 2026-12-18T10:05:00Z.
constexpr std::int64_t kTenFive = 1797588300;

RealtimeKpiSample users(double n) {
  RealtimeKpiSample sample;
  sample.online_users = n;
  return sample;
}

std::vector<MetricPoint> user_points(const KpiHistory& history) {
  return history.series().front().points;
}

TEST(KpiHistory, PointsWithinOneMinuteOverwriteAndEarlierOnesAreIgnored) {
  KpiHistory history;
  history.push("2026-12-18T10:05:30Z", users(1));
  history.push("2026-12-18T10:05:50Z", users(2));
  // One second before the newest point, then the sampler's point of 10:05:00.
  history.push("2026-12-18T10:05:49Z", users(3));
  history.push("2026-12-18T10:05:00Z", users(4));
  EXPECT_EQ(user_points(history),
            (std::vector<MetricPoint>{{"2026-12-18T10:05:50Z", 2.0}}));
  history.push("2026-12-18T10:06:07Z", users(5));
  EXPECT_EQ(user_points(history), (std::vector<MetricPoint>{{"2026-12-18T10:05:50Z", 2.0},
                                                            {"2026-12-18T10:06:07Z", 5.0}}));
}

TEST(KpiHistory, KeepsAtMostItsPointsAndOnlyTheLastDay) {
  KpiHistory history;
  for (std::int64_t minute = 0; minute < 1441; ++minute) {
    history.push_at(kTenFive + minute * 60, users(static_cast<double>(minute)));
  }
  std::vector<MetricPoint> points = user_points(history);
  ASSERT_EQ(points.size(), 1440u);
  EXPECT_EQ(points.front().value, 1.0);
  EXPECT_EQ(points.back().value, 1440.0);

  // After a pause of more than a day the first new point stands alone.
  history.push_at(kTenFive + 1441 * 60 + 86401 + 60, users(7));
  points = user_points(history);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points.front().value, 7.0);
}

TEST(KpiHistory, AnAbsentValueIsANullPoint) {
  KpiHistory history;
  RealtimeKpiSample sample;
  sample.disk_free_bytes = 42;
  history.push_at(kTenFive, sample);
  const std::vector<MetricSeries> series = history.series();
  ASSERT_EQ(series.size(), kKpiSeriesCount);
  EXPECT_EQ(series[0].points, (std::vector<MetricPoint>{{"2026-12-18T10:05:00Z", std::nullopt}}));
  EXPECT_EQ(series[9].id, MetricId::DiskFreeBytes);
  EXPECT_EQ(series[9].points.front().value, 42.0);
}

TEST(KpiHistory, AStampThatIsNotOursIsABreach) {
  KpiHistory history;
  for (const char* text : {"2026-12-18 10:05:00Z", "2026-12-18T10:05:00.000Z", "2026-02-30T00:00:00Z"}) {
    EXPECT_THROW(history.push(text, users(1)), std::logic_error) << text;
  }
}

TEST(KpiHistory, AnEmptyHistoryAnswersThirteenEmptySeries) {
  const KpiHistory history;
  const std::string text = json_to_text(dashboard_history_document(history, {}));
  EXPECT_EQ(text.find("\"points\":[{"), std::string::npos);
  const std::vector<MetricSeries> activity{{MetricId::Searches, 60, {}},
                                           {MetricId::Transfers, 60, {}},
                                           {MetricId::Browses, 60, {}}};
  const DashboardHistoryDocument document = dashboard_history_document(history, activity);
  ASSERT_EQ(document.series.size(), 13u);
  EXPECT_EQ(json_to_text(document.series[7]),
            R"({"id":"disk_read_bytes_per_second","expectedCadenceSeconds":60,"points":[]})");
  EXPECT_EQ(document.series[12].id, MetricId::Browses);
}

TEST(KpiHistory, RebuiltFromStoredRowsWithTheirCpuAndMemory) {
  KpiHistoryRow row;
  row.bucket_start_utc = kTenFive;
  row.cpu_average = 12.5;
  row.memory_average = 2048;
  row.kpis.committed_files = 9;
  row.kpis.disk_free_bytes = 100;
  const std::vector<KpiHistoryRow> rows{row};
  const std::vector<MetricSeries> series = rebuild_kpi_history(rows).series();
  EXPECT_EQ(series[1].points.front().value, 9.0);
  EXPECT_EQ(series[3].points.front().value, 12.5);
  EXPECT_EQ(series[4].points.front().value, 2048.0);
  EXPECT_EQ(series[9].points.front().value, 100.0);
  EXPECT_EQ(series[0].points.front().value, std::nullopt);
}

TEST(KpiHistory, StoredActivityCountsRefillTheActivitySeries) {
  std::vector<KpiHistoryRow> rows(2);
  rows[0].bucket_start_utc = kTenFive;
  rows[0].kpis.searches = 3;
  rows[0].kpis.browses = 1;
  rows[1].bucket_start_utc = kTenFive + 60;
  rows[1].kpis.searches = 4;
  rows[1].kpis.transfers = 2;
  ActivityHistory activity;
  restore_activity_minutes(activity, rows);
  using Minute = MinuteCounter::Minute;
  EXPECT_EQ(activity.searches.minutes(),
            (std::vector<Minute>{{kTenFive, 3}, {kTenFive + 60, 4}}));
  EXPECT_EQ(activity.transfers.minutes(), (std::vector<Minute>{{kTenFive + 60, 2}}));
  EXPECT_EQ(activity.browses.minutes(), (std::vector<Minute>{{kTenFive, 1}}));
  EXPECT_EQ(activity.searches.total(), 0u); // counts since this start only
}

} // namespace
} // namespace kestrum
