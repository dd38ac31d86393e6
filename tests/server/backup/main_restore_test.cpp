/*
 * Swaps a pending restore in for the main database of a scratch data root and checks what is on
 * disk afterwards. The outcome is one of four: nothing staged, applied, degraded with the previous
 * database still in use, or unrecoverable. Most tests pass their own check to
 * `replace_main_database`, which decides whether the new database is kept. The number of
 * registered accounts tells the two databases apart: 0 for the previous one, 1 for the restored
 * one. The last tests cover the file family helpers, which treat a database and its side files as
 * one unit.
 */
#include "backup/main_restore.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "backup/backup_files.hpp"
#include "server/backup/backup_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using testing::BackupDataRoot;

// A data root (no connection open on it) whose main database has no registered
// account and whose pending restore holds the account "restored".
struct PendingRestore {
  // Declared first because both paths below are built from it, and members are initialised in
  // declaration order.
  testing::ScratchDir root_dir;
  fs::path main;
  fs::path pending;

  PendingRestore()
      : main(root_dir.file("main.sqlite")), pending(pending_restore_path(root_dir.path())) {
    // The source root lives only in this constructor, so its connection is gone before a test
    // starts. The order matters: the first generation is taken before the account exists, the
    // second after.
    BackupDataRoot source;
    const BackupManifest without = source.generation("hourly");
    source.add_account(1, "restored");
    const BackupManifest with_account = source.generation("manual");
    // `copy_file` does not create folders, so the parent of the pending file must exist first.
    fs::create_directories(pending.parent_path());
    fs::copy_file(source.backups() / with_account.database_file, pending);
    fs::copy_file(source.backups() / without.database_file, main);
  }

  [[nodiscard]] fs::path root() const { return root_dir.path(); }
  [[nodiscard]] fs::path state_folder() const { return pending.parent_path(); }

  // Opens a connection for this one query and closes it on return, so none is left open on the
  // file when a test replaces it.
  std::int64_t accounts() {
    Connection connection = testing::connect_to(main);
    return query_int64(connection, "SELECT count(*) FROM registration_presence").value();
  }
};

MainRestoreCheck passing() {
  return [](Database) -> std::expected<void, std::string> { return {}; };
}

TEST(MainRestore, NothingPendingTouchesNothing) {
  BackupDataRoot data;
  const auto before = testing::folder_names(data.root());
  EXPECT_TRUE(std::holds_alternative<MainRestoreNothingStaged>(
      replace_main_database(data.root(), passing())));
  EXPECT_EQ(testing::folder_names(data.root()), before);
}

TEST(MainRestore, AnAppliedRestoreLeavesOnlyTheNewDatabaseAndItsAuditRow) {
  PendingRestore restore;
  EXPECT_EQ(restore.accounts(), 0);
  // Takes no check from the caller, unlike `replace_main_database`; the audit row read below shows
  // that the restore was recorded in the new database.
  ASSERT_TRUE(std::holds_alternative<MainRestoreApplied>(apply_pending_restore(restore.root())));
  EXPECT_EQ(restore.accounts(), 1);
  // Neither the pending file nor a rollback copy of the previous database may remain.
  EXPECT_TRUE(testing::folder_names(restore.state_folder()).empty());
  Connection connection = testing::connect_to(restore.main);
  EXPECT_EQ(query_optional_text(connection, "SELECT actor || ' ' || action FROM audit_events "
                                            "ORDER BY rowid DESC LIMIT 1")
                .value(),
            "system database.restore.applied");
}

TEST(MainRestore, RefusedPendingFilesStayPending) {
  struct Case {
    std::string name;
    std::function<void(PendingRestore&)> prepare;
    std::string error;
  };
  // Each case spoils a fresh fixture in one way and names the error that must come back.
  const std::vector<Case> cases{
      {"a log beside it",
       [](PendingRestore& r) { testing::write_text(r.pending.string() + "-wal", "log"); },
       "pending restore is not a standalone SQLite database"},
      {"an older schema",
       [](PendingRestore& r) {
         fs::remove(r.pending);
         testing::build_database_at(r.pending, 67);
       },
       "backup input is invalid"},
      {"a leftover that cannot be removed",
       [](PendingRestore& r) {
         // The child folder makes the rollback path a directory that is not empty, which a plain
         // remove refuses.
         fs::create_directories(restore_rollback_path(r.root()) / "full");
       },
       "backup io failed"},
  };
  for (const Case& c : cases) {
    PendingRestore restore;
    c.prepare(restore);
    // Comparing the bytes shows that the pending file was neither consumed nor altered, and the
    // count of 0 that the previous database is still in place.
    const auto pending_before = testing::read_file(restore.pending);
    const auto outcome = replace_main_database(restore.root(), passing());
    const auto* degraded = std::get_if<MainRestoreDegraded>(&outcome);
    ASSERT_NE(degraded, nullptr) << c.name;
    EXPECT_EQ(degraded->error, c.error) << c.name;
    EXPECT_EQ(testing::read_file(restore.pending), pending_before) << c.name;
    EXPECT_EQ(restore.accounts(), 0) << c.name;
  }
}

TEST(MainRestore, AFailedCheckBringsThePreviousFamilyBack) {
  PendingRestore restore;
  // The previous database with a log and an index beside it, as a running server leaves them.
  testing::write_text(restore.main.string() + "-wal", "previous log");
  testing::write_text(restore.main.string() + "-shm", "previous index");
  // The check refuses the new database after it has been put in place, so the previous one has to
  // be moved back together with its side files.
  const auto outcome = replace_main_database(restore.root(), [](Database) {
    return std::expected<void, std::string>(std::unexpected("audit row refused"));
  });
  const auto* degraded = std::get_if<MainRestoreDegraded>(&outcome);
  ASSERT_NE(degraded, nullptr);
  EXPECT_EQ(degraded->error, "audit row refused");
  EXPECT_EQ(testing::read_file(restore.main.string() + "-wal"), "previous log");
  EXPECT_EQ(testing::read_file(restore.main.string() + "-shm"), "previous index");
  EXPECT_FALSE(fs::exists(restore.pending)) << "the rejected database is consumed";
  EXPECT_TRUE(testing::folder_names(restore.state_folder()).empty());
  // These texts are no real log or index, so they are taken away before SQLite opens the database
  // for the count.
  fs::remove(restore.main.string() + "-wal");
  fs::remove(restore.main.string() + "-shm");
  EXPECT_EQ(restore.accounts(), 0);
}

TEST(MainRestore, WithoutAMainDatabaseTheStartMustNotGoOn) {
  PendingRestore restore;
  // With no current database there is nothing to fall back on, so the outcome is unrecoverable and
  // not degraded. The pending file must survive it.
  fs::rename(restore.main, restore.root() / "elsewhere.sqlite");
  const auto outcome = replace_main_database(restore.root(), passing());
  const auto* failed = std::get_if<MainRestoreUnrecoverable>(&outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error, "current main database is missing");
  EXPECT_TRUE(fs::exists(restore.pending));
}

TEST(DatabaseFamily, AFailedMoveIsUndone) {
  testing::ScratchDir dir;
  const fs::path from = dir.file("a.sqlite");
  const fs::path to = dir.file("b.sqlite");
  testing::write_text(from, "db");
  testing::write_text(from.string() + "-wal", "log");
  fs::create_directories(to.string() + "-wal/full"); // a rename cannot replace it
  const auto moved = move_database_family(from, to);
  ASSERT_FALSE(moved.has_value());
  // RolledBack means that the source family is whole again: the database file is back at `from`
  // although its log could not be moved.
  EXPECT_EQ(moved.error().kind, FamilyMoveError::Kind::RolledBack);
  EXPECT_EQ(testing::read_file(from), "db");
  EXPECT_EQ(testing::read_file(from.string() + "-wal"), "log");
  EXPECT_FALSE(fs::exists(to));

  // Only the members that exist move; a family without one cannot be put back.
  fs::remove_all(to.string() + "-wal");
  EXPECT_EQ(move_database_family(from, to), true);
  EXPECT_EQ(testing::folder_names(dir.path()),
            (std::set<std::string>{"b.sqlite", "b.sqlite-wal"}));
  // After the move nothing is left at `from`, so neither call can bring a family back; the last
  // argument decides which of the two errors is reported.
  EXPECT_EQ(restore_rollback_family(from, to, false),
            std::unexpected(std::string("replacement failed without a recoverable main database")));
  EXPECT_EQ(restore_rollback_family(from, to, true),
            std::unexpected(std::string("rollback database family is missing")));
}

TEST(DatabaseFamily, ExistingMembersAndRemovalGuards) {
  testing::ScratchDir dir;
  const fs::path path = dir.file("x.sqlite");
  // No files at all is an empty list and not an error.
  EXPECT_TRUE(present_database_files(path).value().empty());
  testing::write_text(path, "");
  testing::write_text(path.string() + "-wal", "");
  // The database file comes first, and the absent `-shm` is left out.
  EXPECT_EQ(present_database_files(path).value(),
            (std::vector<fs::path>{path, fs::path(path.string() + "-wal")}));
  {
    // A guard removes the family when it goes out of scope unless it was disarmed before, so here
    // both files stay.
    FamilyRemovalGuard kept(path);
    kept.disarm();
  }
  EXPECT_TRUE(fs::exists(path));
  { FamilyRemovalGuard removed(path); }
  // The second guard was not disarmed and took the log along with the database file.
  EXPECT_TRUE(testing::folder_names(dir.path()).empty());
}

} // namespace
} // namespace kestrum
