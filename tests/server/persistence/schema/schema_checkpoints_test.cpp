/*
 * Checks which differences in a current database make it fail to open, and how the functions
 * behind that decision read tables, columns, indexes and foreign keys. One migrated database is
 * built for the whole suite. Tests that change something work on a copy of its file, while the
 * others read the template directly. A drift is written through a plain connection, which is
 * closed before Database::open judges the file. Checkpoints are also called directly by version
 * number to see their own errors.
 */
#include "persistence/schema/schema_checkpoints.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "persistence/database/database.hpp"
#include "persistence/schema/schema_inspection.hpp"
#include "persistence/schema/schema_texts.hpp"
#include "server/persistence/migration_fixture.hpp"
#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

using AccountErrorKind = AccountStoreError::Kind;
using testing::connect_to;
using testing::exec_or_throw;

// Migrating is done once per suite and copying a file once per case. Copies go into dir_, which
// belongs to a single test, while the template lives in a static directory shared by all tests and
// must not be changed by them.
class SchemaCheckpointTest : public ::testing::Test {
protected:
  // A current database, migrated once; each case works on its own copy.
  static void SetUpTestSuite() {
    template_dir_ = new testing::ScratchDir();
    const auto opened = Database::open(template_path());
    ASSERT_TRUE(opened.has_value()) << error_debug(opened.error());
    // Moves the pages still in the write-ahead log into the main file. fresh_copy copies only that
    // one file, and without this step the copy could lack part of the schema.
    ASSERT_TRUE(checkpoint_wal(*opened).has_value());
  }
  static void TearDownTestSuite() {
    delete template_dir_;
    template_dir_ = nullptr;
  }
  static std::filesystem::path template_path() { return template_dir_->file("main.sqlite"); }

  // copy_file throws when the target exists, so names must differ within one test. Between tests
  // they may repeat, because each test has its own directory.
  std::filesystem::path fresh_copy(const std::string& name) {
    const auto path = dir_.file(name + ".sqlite");
    std::filesystem::copy_file(template_path(), path);
    return path;
  }

  static testing::ScratchDir* template_dir_;
  testing::ScratchDir dir_;
};

testing::ScratchDir* SchemaCheckpointTest::template_dir_ = nullptr;

// A user row of the final schema with all its dependent rows.
constexpr const char* kAddUser =
    "INSERT INTO users (id, username, username_key, username_key_version, password_hash, "
    "password_kind, level, enabled, created_at, updated_at, created_by) VALUES (x'01', 'Alice', "
    "'alice', 1, 'h', 'normal', 1, 1, 100, 100, 'admin');"
    "INSERT INTO user_state VALUES (x'01', 'visible');"
    "INSERT INTO user_link_sync (user_id, created, created_by, last_set_by) VALUES (x'01', 100, "
    "'admin', 'admin');"
    "INSERT INTO registration_presence VALUES (x'01', 1);"
    "INSERT INTO point_accounts VALUES (x'01', 10, '2024-01-01T00:00:00.000Z');";

// Each case applies one drift to a fresh copy and opens it. The column refused says whether the
// open must fail: some differences matter to the checkpoints run on a current database, others go
// unnoticed on purpose, and both outcomes are pinned.
TEST_F(SchemaCheckpointTest, DriftInOneObjectFailsTheOpenAndChangesNothing) {
  struct Case {
    const char* name;
    std::string drift;
    bool refused;
  };
  // Dropping the name guard is refused, but another text for it passes: there only its presence
  // counts. The revision triggers on the link-sync tables are compared by their text, so another
  // body is refused. The user with all dependent rows passes and the one without them does not.
  // The foreign-key case has to switch enforcement off first, or SQLite would reject the orphan
  // row itself.
  const Case cases[] = {
      {"a column added to audit_events", "ALTER TABLE audit_events ADD COLUMN extra TEXT", true},
      {"a column added to metric_buckets", "ALTER TABLE metric_buckets ADD COLUMN extra REAL",
       true},
      {"an index on audit_events", "CREATE INDEX extra ON audit_events(actor)", true},
      {"an index on metric_buckets", "CREATE INDEX extra ON metric_buckets(cpu_average)", true},
      {"linked_servers rebuilt with the same columns in another text",
       "ALTER TABLE linked_servers RENAME TO old_links;"
       "CREATE TABLE linked_servers AS SELECT * FROM old_links;"
       "DROP TABLE old_links",
       true},
      {"a revision trigger dropped", "DROP TRIGGER link_sync_bans_after_update", true},
      {"a revision trigger with another body",
       "DROP TRIGGER link_sync_users_after_delete;"
       "CREATE TRIGGER link_sync_users_after_delete AFTER DELETE ON user_link_sync BEGIN SELECT "
       "1; END",
       true},
      // The checkpoints of versions 1 to 15 run only while an upgrade passes them.
      {"a users revision trigger with another body",
       "DROP TRIGGER admin_read_users_after_delete;"
       "CREATE TRIGGER admin_read_users_after_delete AFTER DELETE ON users BEGIN SELECT 1; END",
       false},
      {"the name guard dropped", "DROP TRIGGER users_announcement_sender_insert", true},
      {"the name guard with another text",
       "DROP TRIGGER users_announcement_sender_update;"
       "CREATE TRIGGER users_announcement_sender_update BEFORE UPDATE ON users BEGIN SELECT 1; END",
       false},
      {"a column added to users", "ALTER TABLE users ADD COLUMN extra TEXT", false},
      {"an index on registered_channels", "CREATE INDEX extra ON registered_channels(topic)",
       false},
      {"an extra table", "CREATE TABLE extra (x INTEGER)", false},
      {"the legacy point history back", "CREATE TABLE point_transactions (id INTEGER)", true},
      {"user_activity back", std::string(schema_text::kCreateUserActivity), true},
      {"a user without dependent rows",
       "INSERT INTO users (id, username, username_key, username_key_version, password_hash, "
       "password_kind, level, enabled, created_at, updated_at, created_by) VALUES (x'02', 'Bob', "
       "'bob', 1, 'h', 'normal', 1, 1, 100, 100, 'admin')",
       true},
      {"a foreign-key violation",
       "PRAGMA foreign_keys = OFF; INSERT INTO friend_accounts VALUES (x'99')", true},
      {"a user with every dependent row", kAddUser, false},
      {"a ban without its link-sync row",
       "INSERT INTO ban_entries VALUES (x'05', 'bob', NULL, 't', NULL, 'r')", true},
      {"no points section", "DELETE FROM app_settings WHERE section = 'points'", true},
      {"an empty points document",
       "UPDATE app_settings SET json_value = '{}' WHERE section = 'points'", true},
      {"a negative limit below zero",
       "UPDATE app_settings SET json_value = replace(json_value, '\"negativeLimit\":0', "
       "'\"negativeLimit\":-1') WHERE section = 'points'",
       true},
      {"a points document with an unknown key",
       "UPDATE app_settings SET json_value = replace(json_value, '{\"enabled\"', "
       "'{\"note\":1,\"enabled\"') WHERE section = 'points'",
       true},
      {"a zero threshold",
       "UPDATE app_settings SET json_value = replace(json_value, "
       "'\"value\":1000', '\"value\":0') WHERE section = 'points'",
       true},
      {"no server link settings row", "DELETE FROM server_link_settings", true},
      {"a type changed under an equal text",
       "PRAGMA writable_schema = ON;"
       "UPDATE sqlite_schema SET sql = replace(sql, 'last_ipv6 TEXT', 'last_ipv6 BLOB') WHERE "
       "name = 'user_link_sync'",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the array gives each copy its own name, from case0 upwards. The subtraction
    // needs cases to be a plain array and c to be a reference into it.
    const auto path = fresh_copy(fmt::format("case{}", &c - cases));
    {
      // The inner block closes this connection before the open below, so that the drift is
      // complete in the file.
      Connection connection = connect_to(path);
      exec_or_throw(connection, c.drift);
      // Opened without migration, so that nothing judges the drift yet. Emptying the log here also
      // keeps a later checkpoint from changing the time of the main file.
      ASSERT_TRUE(checkpoint_wal(Database::without_migration(path)).has_value());
    }
    // Taken after the drift has been written, so any later change of the time comes from the open
    // under test.
    const auto before = std::filesystem::last_write_time(path);
    const auto opened = Database::open(path);
    EXPECT_EQ(opened.has_value(), !c.refused);
    // The second condition protects the call of error(): when a drift is wrongly accepted, the
    // expectation above has already failed and there is no error to read.
    if (c.refused && !opened) {
      EXPECT_EQ(opened.error().kind, AccountErrorKind::InvalidSchema)
          << error_debug(opened.error());
      // The text is the same for every drift; the name of the object at fault is not part of it.
      EXPECT_EQ(error_text(opened.error()), "database schema is invalid");
    }
    // Holds for accepted files as well: a database that is already current must not be rewritten
    // by opening it.
    EXPECT_EQ(std::filesystem::last_write_time(path), before);
  }
}

// A checkpoint that counts rows in a missing table gets an SQL error, which is passed on as
// Storage with SQLite's own message and code. InvalidSchema is kept for queries that ran and found
// something wrong.
TEST_F(SchemaCheckpointTest, AMissingTableUnderACountFailsAsStorage) {
  const auto path = fresh_copy("damaged");
  Connection connection = connect_to(path);
  exec_or_throw(connection, "DROP TABLE ban_entries");
  const auto checked = verify_schema_checkpoint(connection, 16);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind, AccountErrorKind::Storage);
  EXPECT_EQ(describe_store_error(checked.error()), "no such table: ban_entries (code 1)");
}

TEST_F(SchemaCheckpointTest, ColumnProbes) {
  // Uses the template itself and not a copy, which is possible only because the test just reads.
  Connection connection = connect_to(template_path());
  // Names are compared exactly, including case, although SQLite itself ignores case in column
  // names. A table that does not exist gives false and not an error.
  EXPECT_EQ(column_exists(connection, "users", "deleted_at"), true);
  EXPECT_EQ(column_exists(connection, "users", "DELETED_AT"), false);
  EXPECT_EQ(column_exists(connection, "no_such_table", "id"), false);

  // In the table id comes before level, so the list shows that neither order nor completeness is
  // required. The other list has one real and one missing name, and that one is enough to fail.
  constexpr std::string_view kSome[] = {"level", "id"};
  constexpr std::string_view kMissing[] = {"id", "nickname"};
  EXPECT_TRUE(require_columns(connection, "users", kSome).has_value());
  EXPECT_FALSE(require_columns(connection, "users", kMissing).has_value());
  // Even with no column asked for, the table itself must exist.
  EXPECT_FALSE(require_columns(connection, "no_such_table", {}).has_value());

  struct Definition {
    const char* table;
    const char* column;
    const char* type;
    bool notnull;
    std::optional<std::string_view> default_text;
    bool passes;
  };
  // The type may differ in case, but must match as a whole, so TEXTS fails. The default is
  // compared as SQL text, quotes included: '[]' in quotes passes and the bare [] does not.
  // std::nullopt means that no default is declared, which is not the same as a declared default of
  // NULL.
  const Definition definitions[] = {
      {"registered_channels", "operators_json", "TEXT", true, "'[]'", true},
      {"registered_channels", "operators_json", "text", true, "'[]'", true},
      {"registered_channels", "operators_json", "TEXT", false, "'[]'", false},
      {"registered_channels", "operators_json", "TEXT", true, "[]", false},
      {"registered_channels", "operators_json", "TEXT", true, std::nullopt, false},
      {"registered_channels", "operators_json", "TEXTS", true, "'[]'", false},
      {"registered_channels", "motd", "TEXT", true, "''", true},
      {"user_link_sync", "last_ipv6", "TEXT", false, std::nullopt, true},
      {"user_link_sync", "last_ipv6", "TEXT", false, "NULL", false},
      {"user_link_sync", "no_such_column", "TEXT", false, std::nullopt, false},
  };
  for (const auto& d : definitions) {
    SCOPED_TRACE(fmt::format("{}.{} {}", d.table, d.column, d.type));
    EXPECT_EQ(
        check_column_definition(connection, d.table, d.column, d.type, d.notnull, d.default_text)
            .has_value(),
        d.passes);
  }
}

TEST_F(SchemaCheckpointTest, PragmaListsAsSqliteReportsThem) {
  Connection connection = connect_to(template_path());
  // Each entry holds the name, the unique flag, the origin and the partial flag. Origin "c" marks
  // an index made by CREATE INDEX and "pk" one that SQLite made for the primary key. The order is
  // the one SQLite reports and is part of the comparison.
  EXPECT_EQ(read_index_list(connection, "metric_buckets"),
            (std::vector<IndexListEntry>{{"metric_buckets_range", 0, "c", 0},
                                         {"sqlite_autoindex_metric_buckets_1", 1, "pk", 0}}));
  EXPECT_EQ(read_index_columns(connection, "metric_buckets_range"),
            (std::vector<IndexColumnInfo>{{0, "bucket_width_seconds"}, {1, "bucket_start_utc"}}));
  // The fields are the parent table, the local column, the parent column and the actions on update
  // and on delete. The table declares only ON DELETE RESTRICT, so the update action is SQLite's
  // default, NO ACTION.
  EXPECT_EQ(read_foreign_keys(connection, "point_accounts"),
            (std::vector<ForeignKeyInfo>{{"users", "user_id", "id", "NO ACTION", "RESTRICT"}}));
  // The last two numbers are the NOT NULL flag and the position in the primary key, where 0 means
  // that the column is not part of it.
  EXPECT_EQ(
      read_table_columns(connection, "registration_presence"),
      (std::vector<TableColumnInfo>{{"user_id", "BLOB", 1, 1}, {"present", "INTEGER", 1, 0}}));
  // The argument is not a table name, and it is met with an exception instead of an error value:
  // table names are meant to come from the code, so this is a programming error.
  EXPECT_THROW((void)read_table_columns(connection, "users') --"), std::logic_error);
}

TEST_F(SchemaCheckpointTest, EveryCheckpointPassesOnTheFinalSchema) {
  Connection connection = connect_to(template_path());
  // Older checkpoints have to hold on the newest schema too, so a later migration that removes
  // something an earlier checkpoint looks for fails here with the number of that version.
  for (int version :
       {1,  2,  4,  5,  6,  8,  9,  10, 13, 14, 15, 16, 17, 18, 19, 23, 24, 25, 26, 27, 28, 29,
        30, 31, 32, 33, 36, 37, 38, 39, 40, 41, 42, 43, 59, 60, 61, 62, 63, 64, 65, 66, 67}) {
    EXPECT_TRUE(verify_schema_checkpoint(connection, version).has_value()) << version;
  }
  // Checkpoint 12 accepts the final schema, where user_activity is gone.
  EXPECT_TRUE(verify_schema_checkpoint(connection, 12).has_value());
  // Version 3 has no checkpoint. Asking for one throws std::logic_error instead of passing
  // silently.
  EXPECT_THROW((void)verify_schema_checkpoint(connection, 3), std::logic_error);
}

} // namespace
} // namespace kestrum
