#include "vwb/database/backup_database.hpp"

#include <string>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

std::string query_text(Connection& connection, const char* sql) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement.has_value()) << sql;
  EXPECT_TRUE(statement->step_row().has_value()) << sql;
  if (auto text = statement->read_text(0)) {
    return *text;
  }
  auto number = statement->read_int64(0);
  return number ? std::to_string(*number) : "?";
}

TEST(BackupDatabase, ConnectionsAreSetUpLikeTheMainDatabase) {
  testing::ScratchDir dir;
  const auto database = VwbBackupDatabase::in_data_root(dir.path());
  EXPECT_EQ(database.path(), dir.path() / "vwb-backup.sqlite");

  auto connection = open_backup_connection(database);
  ASSERT_TRUE(connection.has_value()) << error_debug(connection.error());
  EXPECT_TRUE(std::filesystem::exists(database.path()));
  EXPECT_EQ(query_text(*connection, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_text(*connection, "PRAGMA synchronous"), "1");
  EXPECT_EQ(query_text(*connection, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(query_text(*connection, "PRAGMA busy_timeout"), "5000");
}

TEST(BackupDatabase, FailuresCarryTheRegistryTexts) {
  testing::ScratchDir dir;
  struct Case {
    std::filesystem::path path;
    VwbRegistryError::Kind kind;
    std::string text;
  };
  // WAL needs shared memory, which the dotfile VFS does not offer, so SQLite stays at "delete"; a
  // memory database can only answer "memory". The third path lies in a folder that does not exist.
  // The texts name vwb-backup.sqlite even for ":memory:", so the name does not come from the path.
  const Case cases[] = {
      {"file:" + (dir.path() / "vwb-backup.sqlite").string() + "?vfs=unix-dotfile",
       VwbRegistryError::Kind::JournalMode, "vwb-backup.sqlite journal mode is delete, not wal"},
      {":memory:", VwbRegistryError::Kind::JournalMode,
       "vwb-backup.sqlite journal mode is memory, not wal"},
      {dir.path() / "missing" / "vwb-backup.sqlite", VwbRegistryError::Kind::Storage,
       "vwb-backup.sqlite failed: unable to open database file (code 14)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto connection = open_backup_connection(VwbBackupDatabase(c.path));
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().kind, c.kind);
    EXPECT_EQ(error_text(connection.error()), c.text);
  }
  EXPECT_EQ(error_debug(VwbRegistryError::journal_mode_refused("delete")),
            "JournalMode(\"delete\")");
}

} // namespace
} // namespace kestrum
