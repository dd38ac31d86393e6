/*
 * Stages candidate databases as the pending restore of a data root and checks what the state
 * folder, the audit table and the backups folder hold afterwards. The tests take a candidate from
 * a generation they made or from a scratch folder and pass it to stage_restore. The result is an
 * error or a bool, where true warns that the audit row was not written. Accepted or refused, a
 * call may leave only pending-restore.sqlite in the state folder, so a leftover work file shows up
 * as a second name.
 */
#include "backup/restore_staging.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "backup/backup_listing.hpp"
#include "backup/main_restore.hpp"
#include "server/backup/backup_fixture.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using testing::BackupDataRoot;

std::int64_t user_version_of(const fs::path& path) {
  Connection connection = testing::connect_to(path);
  return query_int64(connection, "PRAGMA user_version").value();
}

// Only the newest row by rowid is read, with its two columns joined by one space, as in "root
// database.restore.stage".
std::string last_audit(BackupDataRoot& data) {
  return testing::text(data.db(), "SELECT actor || ' ' || action FROM audit_events ORDER BY "
                                  "rowid DESC LIMIT 1");
}

TEST(RestoreStaging, AnOlderCopyIsMigratedAndStagedWithAPreRestoreGeneration) {
  BackupDataRoot data;
  testing::ScratchDir dir;
  const fs::path older = dir.file("older.sqlite");
  // The copy starts at schema version 60 and the pending file is expected at 69, so the migration
  // has to run as part of staging.
  testing::build_database_at(older, 60);

  const auto staged = stage_restore(data.state(), older, "root");
  ASSERT_TRUE(staged.has_value()) << error_debug(staged.error());
  EXPECT_FALSE(*staged);
  const fs::path pending = pending_restore_path(data.root());
  EXPECT_EQ(testing::folder_names(data.state_folder()),
            std::set<std::string>{"pending-restore.sqlite"});
  EXPECT_EQ(user_version_of(pending), 69);
  EXPECT_EQ(last_audit(data), "root database.restore.stage");
  const auto generations = list_backup_generations(data.backups()).value();
  ASSERT_EQ(generations.size(), 1u);
  EXPECT_TRUE(generations.front().database_file.starts_with("main-pre-restore-"));
}

TEST(RestoreStaging, ARefusedCandidateKeepsTheEarlierPendingRestore) {
  BackupDataRoot data;
  data.add_account(1, "alice");
  const BackupManifest good = data.generation("manual");
  ASSERT_TRUE(stage_restore(data.state(), data.backups() / good.database_file, "root"));
  const fs::path pending = pending_restore_path(data.root());
  // Comparing with these bytes after each refusal shows that the candidate never reached the
  // pending file.
  const std::string staged_bytes = testing::read_file(pending);

  testing::ScratchDir dir;
  const fs::path foreign = dir.file("foreign.sqlite");
  {
    // The block ends the connection before the file is used as a candidate.
    Connection connection = testing::connect_to(foreign);
    testing::exec_or_throw(connection, "CREATE TABLE notes (x)");
  }
  const fs::path newer = dir.file("newer.sqlite");
  fs::copy_file(data.backups() / good.database_file, newer);
  {
    Connection connection = testing::connect_to(newer);
    // One above the 69 that staging migrates to, so no migration leads from this file to the
    // expected schema.
    testing::exec_or_throw(connection, "PRAGMA user_version = 70");
  }
  // A damaged page: bytes in the middle of the file overwritten.
  const fs::path damaged = dir.file("damaged.sqlite");
  std::string bytes = testing::read_file(data.backups() / good.database_file);
  // Covers bytes 8192 to 12287; the second condition stops the loop at the end of a shorter file.
  for (std::size_t i = 0; i < 4096 && 8192 + i < bytes.size(); ++i) {
    bytes[8192 + i] = '\xA5';
  }
  testing::write_text(damaged, bytes);

  // The file missing.sqlite is only named, never created. The four candidates run against the same
  // pending file, so harm done by one also fails the checks of the next.
  for (const fs::path& candidate : {foreign, newer, damaged, dir.file("missing.sqlite")}) {
    const auto staged = stage_restore(data.state(), candidate, "root");
    ASSERT_FALSE(staged.has_value()) << candidate;
    EXPECT_EQ(staged.error().kind, MainBackupError::Kind::Invalid) << candidate;
    EXPECT_EQ(testing::folder_names(data.state_folder()),
              std::set<std::string>{"pending-restore.sqlite"})
        << candidate;
    EXPECT_EQ(testing::read_file(pending), staged_bytes) << candidate;
  }
}

TEST(RestoreStaging, ASecondStagingReplacesTheFirst) {
  BackupDataRoot data;
  // Taken before alice exists, so the user count at the end tells which generation is pending: 0
  // for this one, 1 for the second.
  const BackupManifest empty = data.generation("manual");
  data.add_account(1, "alice");
  const BackupManifest with_alice = data.generation("manual");
  ASSERT_TRUE(stage_restore(data.state(), data.backups() / empty.database_file, "root"));
  ASSERT_TRUE(stage_restore(data.state(), data.backups() / with_alice.database_file, "root"));
  EXPECT_EQ(testing::folder_names(data.state_folder()),
            std::set<std::string>{"pending-restore.sqlite"});
  EXPECT_EQ(count_registered_users(pending_restore_path(data.root())), 1u);
}

TEST(RestoreStaging, AFailedAuditRowStillStagesWithAWarning) {
  BackupDataRoot data;
  const BackupManifest good = data.generation("manual");
  // The candidate was taken before the table is dropped, so it is whole and only the audit insert
  // in the live database can fail.
  data.db().exec("DROP TABLE audit_events");
  const auto staged = stage_restore(data.state(), data.backups() / good.database_file, "root");
  ASSERT_TRUE(staged.has_value()) << error_debug(staged.error());
  EXPECT_TRUE(*staged);
  EXPECT_TRUE(fs::exists(pending_restore_path(data.root())));
}

} // namespace
} // namespace kestrum
