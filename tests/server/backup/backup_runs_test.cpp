/*
 * Runs hourly, manual and pre-import backups on a scratch data root and checks which generations
 * end up in its backup folder. A generation is a database copy with a `.json` manifest beside it.
 * An hourly run compares the database with the newest generation and expires old ones, so those
 * tests change or age data between calls, while a manual run also writes an audit row and answers
 * a view. The failure tests pin down which error comes back and whether a generation is left
 * behind.
 */
#include "backup/backup_runs.hpp"
#include "core/utc_millis.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/backup_listing.hpp"
#include "server/backup/backup_fixture.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using testing::BackupDataRoot;

// What the metric worker writes every minute.
void add_metric_row(BackupDataRoot& data, int minute) {
  data.db().exec("INSERT INTO metric_buckets (bucket_start_utc, bucket_width_seconds, "
                 "cpu_average, cpu_maximum, memory_average, memory_maximum, sample_count) VALUES (" +
                 std::to_string(60 * minute) + ", 60, 1.5, 2.0, 100.0, 200, 1)");
}

std::vector<std::string> generation_names(const BackupDataRoot& data) {
  return testing::listed_generation_names(data.backups());
}

// Stamps a listed generation `days` days in the past.
void age_generation(BackupDataRoot& data, BackupManifest manifest, std::int64_t days) {
  // Three days take 259200 seconds off. The number and its text form are both rewritten so that
  // they agree, while the file name keeps its original time, so the write below replaces the
  // generation's own manifest instead of adding a second one.
  manifest.created_at_unix -= days * 86400;
  manifest.created_at = utc_seconds_text(manifest.created_at_unix);
  testing::write_text(data.backups() / (manifest.database_file + ".json"), manifest.to_json_text());
}

TEST(HourlyBackup, MetricRowsAloneLeaveTheRunUnchanged) {
  BackupDataRoot data;
  // The result holds true when a generation was written and false when nothing had changed;
  // comparing with true also fails on an error.
  ASSERT_EQ(run_hourly_backup(data.state()), true);
  const auto first = generation_names(data);
  ASSERT_EQ(first.size(), 1u);

  add_metric_row(data, 1);
  add_metric_row(data, 2);
  EXPECT_EQ(run_hourly_backup(data.state()), false);
  EXPECT_EQ(generation_names(data), first);
  // The comparison must leave no trace either: a temporary copy left behind by the unchanged run
  // would raise this count.
  EXPECT_EQ(testing::folder_names(data.backups()).size(), 2u) << "copy and manifest only";

  // An account does count as a change, which shows that the false above came from the metric rows
  // being ignored and not from runs being too close together.
  data.add_account(1, "alice");
  EXPECT_EQ(run_hourly_backup(data.state()), true);
  EXPECT_EQ(generation_names(data).size(), 2u);
}

TEST(HourlyBackup, TheNewestGenerationOfAnyKindIsTheComparison) {
  BackupDataRoot data;
  data.generation("manual");
  EXPECT_EQ(run_hourly_backup(data.state()), false);
  ASSERT_EQ(generation_names(data).size(), 1u);
  EXPECT_TRUE(generation_names(data).front().starts_with("main-manual-"));
}

TEST(HourlyBackup, RetentionRemovesOldGenerationsButNeverTheNewest) {
  BackupDataRoot data;
  testing::store_runtime_text(data.db(), R"({"retentionDays":1})");
  const BackupManifest oldest = data.generation("pre-import");
  data.add_account(1, "alice");
  const BackupManifest old = data.generation("manual");
  // With a retention of one day, ages of three and two days both lie past the cut-off.
  age_generation(data, oldest, 3);
  age_generation(data, old, 2);
  // A log file beside an expired copy has to go together with it, although no manifest lists it.
  testing::write_text(data.backups() / (oldest.database_file + "-wal"), "");
  testing::write_text(data.backups() / "stray.sqlite", "no manifest");

  // Without a fresh change the run could answer false and write no hourly generation, and the aged
  // manual one would still be the newest.
  data.add_account(2, "bob");
  ASSERT_EQ(run_hourly_backup(data.state()), true);
  const auto names = generation_names(data);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names.front().starts_with("main-hourly-"));
  EXPECT_FALSE(fs::exists(data.backups() / (oldest.database_file + "-wal")));
  EXPECT_TRUE(fs::exists(data.backups() / "stray.sqlite")) << "only listed generations expire";

  // Alone and past the cut-off, the newest stays.
  BackupDataRoot alone;
  testing::store_runtime_text(alone.db(), R"({"retentionDays":1})");
  const BackupManifest only = alone.generation("manual");
  age_generation(alone, only, 5);
  alone.add_account(1, "alice");
  ASSERT_EQ(run_hourly_backup(alone.state()), true);
  EXPECT_EQ(generation_names(alone).size(), 1u) << "the aged one went, the new one is the newest";
}

TEST(HourlyBackup, AStoredDocumentThatIsNotJsonFailsAfterTheCopy) {
  BackupDataRoot data;
  // Switches off CHECK constraints on this connection, so that text which is not JSON can be
  // stored at all.
  data.db().exec("PRAGMA ignore_check_constraints = ON");
  testing::store_runtime_text(data.db(), "{not json");
  // The error comes back although the generation is already written and listed, so a failed run
  // does not mean that no backup was made.
  const auto run = run_hourly_backup(data.state());
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(error_text(run.error()), "backup manifest failed");
  EXPECT_EQ(generation_names(data).size(), 1u) << "the generation stays";
}

TEST(ManualBackup, AuditsAndAnswersTheViewWithTheNewGenerationFirst) {
  BackupDataRoot data;
  // An earlier second: generations of one second keep their listing order.
  age_generation(data, data.generation("hourly"), 1);
  const auto view = run_manual_backup(data.state(), "root");
  ASSERT_TRUE(view.has_value()) << error_debug(view.error());
  ASSERT_EQ(view->generations.size(), 2u);
  EXPECT_TRUE(view->generations.front().file_name.starts_with("main-manual-"));
  EXPECT_EQ(testing::text(data.db(), "SELECT actor || ' ' || action FROM audit_events "
                                     "ORDER BY rowid DESC LIMIT 1"),
            "root database.backup.manual");

  // Without the table the audit insert fails, but only after the copy is made: two generations
  // from before plus this one give the three below.
  data.db().exec("DROP TABLE audit_events");
  const auto failed = run_manual_backup(data.state(), "root");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, MainBackupError::Kind::Sqlite);
  EXPECT_EQ(generation_names(data).size(), 3u) << "the generation stays";
}

TEST(ManualBackup, APreImportBackupNamesItsCopy) {
  BackupDataRoot data;
  const auto name = create_pre_import_backup(data.db().database(), data.root());
  ASSERT_TRUE(name.has_value());
  EXPECT_TRUE(name->starts_with("main-pre-import-"));
  // The returned name is the bare file name as the listing shows it, without the folder.
  EXPECT_EQ(generation_names(data), std::vector<std::string>{*name});
}

TEST(ManualBackup, AFailedCopyLeavesNothing) {
  BackupDataRoot data;
  BackupRestoreState state = data.state();
  // SQLite creates a missing file but not a missing folder, so this database cannot be opened.
  // Only the local state is changed; the backup folder is still the one of `data`.
  state.database = Database::without_migration(data.root() / "missing" / "main.sqlite");
  const auto created = create_backup_generation(state, "manual");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind, MainBackupError::Kind::Persistence);
  EXPECT_TRUE(testing::folder_names(data.backups()).empty());
}

} // namespace
} // namespace kestrum
