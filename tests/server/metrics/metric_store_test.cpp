#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/history.hpp"
#include "metrics/maintenance.hpp"
#include "metrics/rollup.hpp"
#include "persistence/database/database.hpp"
#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// 2026-12-18T12:00:00Z.
constexpr std::int64_t kNoon = 1797595200;

struct MetricStoreRow {
  std::int64_t start;
  std::int64_t width;
  double cpu_average;
  double cpu_maximum;
  std::int64_t sample_count;
  friend bool operator==(const MetricStoreRow&, const MetricStoreRow&) = default;
};

class MetricStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = Database::open(dir_.file("main.sqlite"));
    ASSERT_TRUE(opened.has_value());
    auto connection = opened->open_connection();
    ASSERT_TRUE(connection.has_value());
    connection_.emplace(std::move(*connection));
    // Lets a test store the damaged rows a foreign writer could leave.
    ASSERT_TRUE(connection_->exec("PRAGMA ignore_check_constraints = ON").has_value());
  }

  void put(std::int64_t start, std::int64_t width, double cpu_average, double cpu_maximum,
           std::int64_t count = 1, std::optional<std::int64_t> searches = std::nullopt) {
    ASSERT_TRUE(execute(*connection_,
                        "INSERT INTO metric_buckets (bucket_start_utc, bucket_width_seconds, "
                        "cpu_average, cpu_maximum, memory_average, memory_maximum, sample_count, "
                        "searches) VALUES (?1, ?2, ?3, ?4, 100.0, 100, ?5, ?6)",
                        start, width, cpu_average, cpu_maximum, count, searches)
                    .has_value());
  }

  void put_audit(const std::string& occurred_at) {
    ASSERT_TRUE(execute(*connection_,
                        "INSERT INTO audit_events (occurred_at, actor, action, target, outcome, "
                        "details_json) VALUES (?1, 'a', 'x', 't', 'ok', '{}')",
                        occurred_at)
                    .has_value());
  }

  std::vector<MetricStoreRow> rows() {
    auto statement = connection_->prepare(
        "SELECT bucket_start_utc, bucket_width_seconds, cpu_average, cpu_maximum, sample_count "
        "FROM metric_buckets ORDER BY bucket_start_utc, bucket_width_seconds");
    EXPECT_TRUE(statement.has_value());
    std::vector<MetricStoreRow> out;
    while (statement->step().value_or(false)) {
      out.push_back({*statement->read_int64(0), *statement->read_int64(1),
                     *statement->read_double(2), *statement->read_double(3),
                     *statement->read_int64(4)});
    }
    return out;
  }

  std::int64_t audit_rows() {
    return query_int64(*connection_, "SELECT COUNT(*) FROM audit_events").value_or(-1);
  }

  std::expected<MaintenanceReport, MetricError> maintain(std::int64_t now, std::uint32_t days,
                                                         std::uint64_t batch = 1000) {
    return run_maintenance(*connection_, state_, MaintenanceRequest{1000, batch, now, days},
                           [this](std::string_view line) { lines_.emplace_back(line); });
  }

  testing::ScratchDir dir_;
  std::optional<Connection> connection_;
  MaintenanceState state_;
  std::vector<std::string> lines_;
};

TEST_F(MetricStoreTest, RollUpMergesWholeSpansAndContinuesTheWeightingOfAnExistingTarget) {
  put(kNoon, 60, 10, 10);
  put(kNoon + 60, 60, 30, 30);
  put(kNoon + 300, 60, 5, 5); // the next span ends after the cut-off: untouched
  const RollupStep step{60, 300, kNoon + 300};
  EXPECT_EQ(roll_up_metric_buckets(*connection_, step, 1000), 1U);
  EXPECT_EQ(rows(), (std::vector<MetricStoreRow>{{kNoon, 300, 20, 30, 2},
                                                 {kNoon + 300, 60, 5, 5, 1}}));

  // A late minute of the same span rolls into the existing row with its weight of two.
  put(kNoon + 120, 60, 50, 50);
  EXPECT_EQ(roll_up_metric_buckets(*connection_, step, 1000), 1U);
  EXPECT_EQ(rows().front(), (MetricStoreRow{kNoon, 300, 30, 50, 3}));
  EXPECT_EQ(roll_up_metric_buckets(*connection_, step, 1000), 0U);
}

TEST_F(MetricStoreTest, RollUpRefusesUnknownStepsAndInvalidRowsWithoutChangingTheSpan) {
  EXPECT_EQ(roll_up_metric_buckets(*connection_, {60, 1800, kNoon + 7200}, 1),
            std::unexpected(MetricError::ConstraintFailed));
  EXPECT_EQ(roll_up_metric_buckets(*connection_, {300, 60, kNoon + 7200}, 1),
            std::unexpected(MetricError::ConstraintFailed));

  put(kNoon, 60, 10, 10);
  put(kNoon + 60, 60, 40, 30); // average above maximum
  const auto before = rows();
  EXPECT_EQ(roll_up_metric_buckets(*connection_, {60, 300, kNoon + 300}, 1),
            std::unexpected(MetricError::ConstraintFailed));
  EXPECT_EQ(rows(), before);
}

TEST_F(MetricStoreTest, AggregateMergeKeepsWeightedMeansAndRefusesInvalidInput) {
  const BucketAggregate two{20, 30, 100, 150, 2};
  const BucketAggregate one{50, 50, 400, 400, 1};
  const auto merged = merge_aggregates(two, one);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(*merged, (BucketAggregate{30, 50, 200, 400, 3}));

  const BucketAggregate invalid[] = {
      {1, 1, 1, 1, 0},                                         // no sample
      {std::numeric_limits<double>::quiet_NaN(), 1, 1, 1, 1}, // not finite
      {-1, 1, 1, 1, 1},                                        // negative
      {1, 1, 5, 4, 1},                                         // memory above its maximum
  };
  for (const BucketAggregate& bad : invalid) {
    EXPECT_EQ(merge_aggregates(two, bad), std::unexpected(MetricError::ConstraintFailed));
  }
  const BucketAggregate huge{1, 1, 1, 1, (std::uint64_t{1} << 63) - 1};
  EXPECT_EQ(merge_aggregates(huge, one), std::unexpected(MetricError::ConstraintFailed));
}

TEST_F(MetricStoreTest, RetentionDeletesOldestBucketsAndAuditRowsInBatches) {
  const std::int64_t now = kNoon;
  const std::int64_t day_ago = now - 86400;
  // Oldest first across widths: the 300-wide one at -3 days goes before the minutes.
  put(day_ago - 3 * 86400, 300, 1, 1);
  put(day_ago - 600, 60, 1, 1);
  put(day_ago - 300, 60, 1, 1);
  put(day_ago - 60, 60, 1, 1); // ends exactly at the cut-off
  put(day_ago, 60, 1, 1);      // ends after it: kept
  put_audit("2026-12-10T00:00:00.000Z");
  put_audit("2026-12-11T00:00:00.000Z");
  put_audit("2026-12-18T11:00:00.000Z");

  ASSERT_EQ(maintain(now, 1, 2), MaintenanceReport::Completed);
  EXPECT_EQ(rows().size(), 3U);
  EXPECT_EQ(rows().front().start, day_ago - 300);
  EXPECT_EQ(audit_rows(), 1);

  ASSERT_EQ(maintain(now + 30, 1, 2), MaintenanceReport::Completed);
  EXPECT_EQ(rows(), (std::vector<MetricStoreRow>{{day_ago, 60, 1, 1, 1}}));
}

TEST_F(MetricStoreTest, RetentionDecidesWhichRollUpsRun) {
  const std::int64_t now = kNoon;
  const std::int64_t old_minute = now - 2 * 86400;         // older than a day
  const std::int64_t old_five = now - 10 * 86400;          // older than a week
  put(old_minute, 60, 1, 1);
  put(old_five, 300, 1, 1);

  MaintenanceState fresh;
  state_ = fresh;
  ASSERT_EQ(maintain(now, 1), MaintenanceReport::Completed); // retention 1: no roll-up, deletes
  EXPECT_TRUE(rows().empty());

  put(old_minute, 60, 1, 1);
  put(old_five, 300, 1, 1);
  state_ = fresh;
  ASSERT_EQ(maintain(now, 30), MaintenanceReport::Completed);
  EXPECT_EQ(rows(), (std::vector<MetricStoreRow>{{old_five - old_five % 1800, 1800, 1, 1, 1},
                                                 {old_minute, 300, 1, 1, 1}}));

  put(now - 40 * 86400, 1800, 1, 1);
  state_ = fresh;
  ASSERT_EQ(maintain(now, 7), MaintenanceReport::Completed); // nothing goes to half-hours
  for (const MetricStoreRow& row : rows()) {
    EXPECT_NE(row.width, 7200);
  }
}

TEST_F(MetricStoreTest, AClockSetBackSkipsThePassUntilItCatchesUp) {
  put(kNoon - 3 * 86400, 60, 1, 1);
  ASSERT_EQ(maintain(kNoon, 90), MaintenanceReport::Completed);
  const auto rolled = rows();
  put(kNoon - 5 * 86400, 60, 1, 1);
  EXPECT_EQ(maintain(kNoon - 60, 1), MaintenanceReport::Skipped);
  EXPECT_EQ(lines_, std::vector<std::string>{"metric maintenance skipped after clock rollback"});
  EXPECT_EQ(rows().size(), rolled.size() + 1);
  EXPECT_EQ(maintain(kNoon + 60, 1), MaintenanceReport::Completed);
  EXPECT_TRUE(rows().empty());
}

TEST_F(MetricStoreTest, StatisticsSegmentsJoinWithoutOverlapOrGap) {
  const std::int64_t now = kNoon + 30;
  const auto cutoffs = maintenance_cutoffs(now, 90);
  ASSERT_TRUE(cutoffs.has_value());
  const std::int64_t c300 = cutoffs->c300;
  put(c300 - 600, 300, 1, 1);  // ends before c300: 7d segment of five minutes
  put(c300 - 300, 300, 2, 2);  // ends at c300: the last five-minute bucket listed
  put(c300 - 60, 60, 3, 3);    // a minute waiting inside that span: not listed
  put(c300, 60, 4, 4);         // ends after c300: the minute segment
  put(now - 90, 60, 5, 5);     // the newest complete minute
  put(now - 30, 60, 6, 6);     // ends after now: not yet

  auto week = load_statistics_history(*connection_, now, 90, StatisticsRange::Week);
  ASSERT_TRUE(week.has_value());
  std::vector<std::pair<std::int64_t, std::int64_t>> listed;
  for (const MetricBucket& bucket : *week) {
    listed.emplace_back(bucket.bucket_start_utc, bucket.bucket_width_seconds);
  }
  EXPECT_EQ(listed, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                        {c300 - 600, 300}, {c300 - 300, 300}, {c300, 60}, {now - 90, 60}}));

  auto day = load_statistics_history(*connection_, now, 90, StatisticsRange::Day);
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(day->size(), 2U); // the minutes ending within the last day

  // A retention of three days clamps a longer range.
  put(kNoon - 5 * 86400, 1800, 1, 1);
  auto month = load_statistics_history(*connection_, now, 3, StatisticsRange::Month);
  ASSERT_TRUE(month.has_value());
  EXPECT_EQ(month->size(), 4U);
}

TEST_F(MetricStoreTest, AStoredBucketBreakingTheRulesFailsTheStatistics) {
  put(kNoon - 3600 + 60, 300, 1, 1); // not a multiple of its width
  EXPECT_EQ(load_statistics_history(*connection_, kNoon + 2 * 86400, 90, StatisticsRange::Week),
            std::unexpected(MetricError::ConstraintFailed));
  EXPECT_TRUE(load_statistics_history(*connection_, kNoon, 90, StatisticsRange::Day).has_value());
}

TEST_F(MetricStoreTest, KpiHistoryReadsNegativeCountsAsAbsent) {
  put(kNoon - 120, 60, 1, 1, 1, -5);
  put(kNoon - 60, 60, 2, 2, 1, 7);
  put(kNoon, 300, 2, 2);
  auto history = load_kpi_history(*connection_, kNoon - 120);
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 2U);
  EXPECT_FALSE((*history)[0].kpis.searches.has_value());
  EXPECT_EQ((*history)[1].kpis.searches, 7U);
  EXPECT_EQ((*history)[1].cpu_average, 2.0);
}

class MetricLogPruneTest : public ::testing::Test {
protected:
  fs::path make(const std::string& name, bool old) {
    const fs::path path = dir_.path() / name;
    std::ofstream(path) << "x";
    if (old) {
      fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));
    }
    return path;
  }

  testing::ScratchDir dir_;
  testing::ScratchDir outside_;
};

TEST_F(MetricLogPruneTest, LogPassDeletesOnlyOldFilesOfItsPatternsDirectlyInTheFolder) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  struct Case {
    std::string name;
    bool old;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"operations-2026-01-01.jsonl", true, true},
      {"diagnostic-20260101.log", true, true},
      {"operations-2026-02-01.jsonl", false, false}, // young
      {"operations.jsonl", true, false},
      {"operations-2026-1-01.jsonl", true, false},
      {"diagnostic-2026010.log", true, false},
      {"lobby-20260101.log", true, false}, // a channel log: the other pass
  };
  for (const Case& c : cases) {
    make(c.name, c.old);
  }
  fs::create_directory(dir_.path() / "operations-2026-01-03.jsonl");
  const fs::path target = outside_.path() / "keep.log";
  std::ofstream(target) << "x";
  fs::last_write_time(target, fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));
  fs::create_symlink(target, dir_.path() / "diagnostic-20260102.log");

  ASSERT_TRUE(prune_log_files(dir_.path(), now, 30).has_value());
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(dir_.path() / c.name), !c.deleted) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(dir_.path() / "operations-2026-01-03.jsonl"));
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "diagnostic-20260102.log"));
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(MetricLogPruneTest, ChannelPassNeedsAChannelNameAndItsOwnPeriod) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Only names of the channel log form go: a non-empty stem, the last hyphen, eight
  // digits, ".log".
  const struct {
    std::string name;
    bool deleted;
  } names[] = {
      {"lobby-20260101.log", true},
      {"a-b-20260101.log", true}, // the last hyphen counts
      {"_-00000000.log", true},
      {"-20260101.log", false},   // empty stem
      {"lobby-2026010.log", false}, // seven digits
      {"lobby-202601011.log", false}, // nine digits
      {"lobby-2026O101.log", false}, // a letter among the digits
      {"lobby20260101.log", false},  // no hyphen
      {"lobby-20260101.txt", false},
      {"lobby-20260101.log.1", false},
      {".log", false},
  };
  for (const auto& n : names) {
    make(n.name, true);
  }
  ASSERT_TRUE(prune_channel_logs(dir_.path(), now, 60).has_value());
  EXPECT_TRUE(fs::exists(dir_.path() / "lobby-20260101.log")); // 40 days < 60
  ASSERT_TRUE(prune_channel_logs(dir_.path(), now, 30).has_value());
  for (const auto& n : names) {
    EXPECT_EQ(fs::exists(dir_.path() / n.name), !n.deleted) << n.name;
  }

  EXPECT_FALSE(prune_channel_logs(dir_.path() / "missing", now, 30).has_value());
  EXPECT_EQ(prune_log_files(dir_.path(), std::numeric_limits<std::int64_t>::min() + 5, 30),
            std::unexpected(std::string("retention cutoff is outside the supported timestamp range")));
}

} // namespace
} // namespace kestrum
