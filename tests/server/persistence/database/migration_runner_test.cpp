/*
 * Runs the schema migrations on new, older, damaged and newer databases and checks what is left in
 * the file. Tests bring a database to a chosen version with the fixture helpers, alter it, open it
 * through Database::open and compare text snapshots from before and after. A refused or failed run
 * must leave the snapshot unchanged, ledger included. Later tests cover the session limit clamp of
 * version 57, whose diagnostic line may appear only once the change is committed, and the vetting
 * of files offered for a restore.
 */
#include "persistence/database/migration_runner.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "documents/open_nap_settings.hpp"
#include "persistence/database/database.hpp"
#include "persistence/database/migration_catalogue.hpp"
#include "server/persistence/connection_queries.hpp"
#include "server/persistence/migration_fixture.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/file_contents.hpp"
#include "server/support/runtime_document_test_support.hpp"

namespace kestrum::testing {
namespace {

using AccountErrorKind = AccountStoreError::Kind;

// The whole database as text: every schema object, user_version and every ledger row,
// for "nothing changed" comparisons.
std::string snapshot(const std::filesystem::path& path) {
  // Opens its own connection, so it sees committed state and not the leftovers of some other
  // transaction. The applied_at times are not part of the text.
  Connection connection = connect_to(path);
  std::string out = fmt::format("user_version={}\n", query_int(connection, "PRAGMA user_version"));
  // The sql column is NULL for indexes that SQLite creates by itself, for example for a primary
  // key, so it is replaced by empty text. The ordering makes two snapshots comparable as strings.
  auto schema = connection.prepare("SELECT type, name, ifnull(sql, '') FROM sqlite_schema ORDER "
                                   "BY type, name");
  while (schema->step().value_or(false)) {
    out += fmt::format("{} {} {}\n", schema->read_text(0).value_or(""),
                       schema->read_text(1).value_or(""), schema->read_text(2).value_or(""));
  }
  // Several tests snapshot a database without a ledger, where preparing the ledger query would
  // fail.
  if (query_int(connection, "SELECT COUNT(*) FROM sqlite_schema WHERE name = "
                            "'schema_migrations'") == 1) {
    auto ledger = connection.prepare("SELECT version, checksum FROM schema_migrations ORDER BY "
                                     "version");
    while (ledger->step().value_or(false)) {
      out += fmt::format("ledger {} {}\n", ledger->read_int64(0).value_or(-1),
                         ledger->read_text(1).value_or(""));
    }
  }
  return out;
}

class MigrationRunnerTest : public ::testing::Test {
protected:
  [[nodiscard]] std::filesystem::path main_path() const { return dir_.file("main.sqlite"); }
  testing::ScratchDir dir_;
};

// A counter follows the ordered rows, so the ledger must start at 1 and have no gaps or
// duplicates. It ends one past the last row, at 70 for 69 migrations.
TEST_F(MigrationRunnerTest, NewFileReachesTheLastVersionWithOneNamedRowPerMigration) {
  const auto before = std::chrono::system_clock::now();
  const auto opened = Database::open(main_path());
  ASSERT_TRUE(opened.has_value()) << error_debug(opened.error());
  const auto after = std::chrono::system_clock::now();

  Connection connection = connect_to(main_path());
  EXPECT_EQ(query_int(connection, "PRAGMA user_version"), 69);
  auto rows = connection.prepare("SELECT version, applied_at, checksum FROM schema_migrations "
                                 "ORDER BY version");
  std::int64_t expected_version = 1;
  // The ledger stores whole seconds, so both bounds are cut down the same way. With a start at
  // 10.9 s and a row stamped 10, comparing against the uncut time would fail.
  const auto seconds = [](auto time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  };
  while (rows->step().value_or(false)) {
    EXPECT_EQ(rows->read_int64(0).value_or(-1), expected_version);
    const auto applied_at = rows->read_int64(1).value_or(-1);
    EXPECT_GE(applied_at, seconds(before));
    EXPECT_LE(applied_at, seconds(after));
    // Despite its name, the checksum column holds the migration's name and not a digest.
    EXPECT_EQ(rows->read_text(2).value_or("?"), migration_name(expected_version));
    ++expected_version;
  }
  EXPECT_EQ(expected_version, 70);
  // A few names spelled out, since the ledger stores them for good.
  EXPECT_EQ(query_text(connection, "SELECT checksum FROM schema_migrations WHERE version = 1"),
            "foundation-v1");
  EXPECT_EQ(query_text(connection, "SELECT checksum FROM schema_migrations WHERE version = 3"),
            "protocol-locale-v3");
  EXPECT_EQ(query_text(connection, "SELECT checksum FROM schema_migrations WHERE version = 68"),
            "link-placeholder-balance-v68");
  EXPECT_EQ(query_text(connection, "SELECT checksum FROM schema_migrations WHERE version = 69"),
            "account-version-v69");
  EXPECT_TRUE(probe_main_schema(*opened).has_value());
}

TEST_F(MigrationRunnerTest, SecondOpenWritesNothing) {
  ASSERT_TRUE(Database::open(main_path()).has_value());
  // An open connection keeps the write-ahead log in place, so any write would show in it.
  Connection keeper = connect_to(main_path());
  const auto db = Database::without_migration(main_path());
  // Emptying the log first gives a clean baseline: a single frame written by the next open would
  // make the file larger than 0.
  ASSERT_TRUE(checkpoint_wal(db).has_value());
  const std::filesystem::path wal = main_path().string() + "-wal";
  const std::string main_before = read_file(main_path());
  ASSERT_EQ(std::filesystem::file_size(wal), 0U);

  CapturedLines captured;
  ASSERT_TRUE(Database::open(main_path()).has_value());
  EXPECT_EQ(std::filesystem::file_size(wal), 0U);
  // Comparing the bytes of the main file covers a write that was already checkpointed and so no
  // longer shows in the log.
  EXPECT_EQ(read_file(main_path()), main_before);
  EXPECT_TRUE(captured.lines.empty());
}

TEST_F(MigrationRunnerTest, RefusedLedgersLeaveTheFileAsItWas) {
  struct Case {
    const char* name;
    // Brings the database into the state to be refused, starting from an empty file.
    std::function<void(Connection&)> prepare;
    AccountStoreError expected;
    const char* text;
  };
  const auto invalid = AccountStoreError::of(AccountErrorKind::InvalidSchema);
  // A version above 69, in the ledger or in user_version, is reported as unsupported even when the
  // ledger is missing: 71 without a ledger names the version, whereas 3 without one is an invalid
  // schema. The two newer-program cases that start from a full ledger raise one of the numbers
  // each, so either is enough.
  const Case cases[] = {
      {"another name in row 3",
       [](Connection& c) {
         apply_steps(c, 0, 69);
         exec_or_throw(c, "UPDATE schema_migrations SET checksum = 'protocol-locale-v4' WHERE "
                          "version = 3");
       },
       invalid, "database schema is invalid"},
      {"a name with an added space",
       [](Connection& c) {
         apply_steps(c, 0, 20);
         exec_or_throw(c, "UPDATE schema_migrations SET checksum = 'protocol-locale-v3 ' WHERE "
                          "version = 3");
       },
       invalid, "database schema is invalid"},
      {"a ledger row from a newer program",
       [](Connection& c) {
         apply_steps(c, 0, 69);
         exec_or_throw(c, "INSERT INTO schema_migrations VALUES (70, 0, 'future-v70')");
       },
       AccountStoreError::unsupported_migration(70),
       "database migration version 70 is newer than this binary"},
      {"a user_version from a newer program",
       [](Connection& c) {
         apply_steps(c, 0, 69);
         exec_or_throw(c, "PRAGMA user_version = 71");
       },
       AccountStoreError::unsupported_migration(71),
       "database migration version 71 is newer than this binary"},
      {"a foreign database at 71 without a ledger",
       [](Connection& c) { exec_or_throw(c, "PRAGMA user_version = 71"); },
       AccountStoreError::unsupported_migration(71),
       "database migration version 71 is newer than this binary"},
      {"user_version 5 with four rows",
       [](Connection& c) {
         // Leaves four ledger rows, after which user_version is raised to 5 without a matching
         // fifth row.
         apply_steps(c, 0, 4);
         exec_or_throw(c, "PRAGMA user_version = 5");
       },
       invalid, "database schema is invalid"},
      {"a gap in the ledger",
       [](Connection& c) {
         apply_steps(c, 0, 12);
         // Renumbering keeps the row count at 12, so counting the rows would not reveal the gap.
         exec_or_throw(c, "UPDATE schema_migrations SET version = 13 WHERE version = 12");
       },
       invalid, "database schema is invalid"},
      {"a user_version without a ledger",
       [](Connection& c) { exec_or_throw(c, "PRAGMA user_version = 3"); }, invalid,
       "database schema is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is named after the position in the table, so the third case uses 2.sqlite.
    const auto path = dir_.file(fmt::format("{}.sqlite", &c - cases));
    {
      Connection connection = connect_to(path);
      // The connection closes at the end of this block, before the snapshot and the open that is
      // under test.
      c.prepare(connection);
    }
    const std::string before = snapshot(path);
    const auto opened = Database::open(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.expected);
    EXPECT_EQ(error_text(opened.error()), c.text);
    EXPECT_EQ(snapshot(path), before);
  }
}

// Without a ledger and with user_version at 0, the database is treated as new whatever tables it
// contains. Migration therefore starts at step 1, which collides with the existing users table.
TEST_F(MigrationRunnerTest, UsersTableWithoutLedgerIsNewAndItsFirstStepFails) {
  {
    Connection connection = connect_to(main_path());
    exec_or_throw(connection, "CREATE TABLE users (id BLOB PRIMARY KEY)");
  }
  const std::string before = snapshot(main_path());
  const auto opened = Database::open(main_path());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, AccountErrorKind::Storage);
  EXPECT_EQ(describe_store_error(opened.error()), "table users already exists (code 1)");
  EXPECT_EQ(snapshot(main_path()), before); // not even the ledger table was kept
}

TEST_F(MigrationRunnerTest, EmptyLedgerAtVersionZeroIsANewDatabase) {
  {
    Connection connection = connect_to(main_path());
    // Uses the catalogue's own statement, so the table has the expected shape but no rows. The
    // runner has to accept the existing table and still apply all 69 steps.
    exec_or_throw(connection, std::string(schema_text::kCreateSchemaMigrations));
  }
  ASSERT_TRUE(Database::open(main_path()).has_value());
  Connection connection = connect_to(main_path());
  EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM schema_migrations"), 69);
}

// All missing steps share one transaction, so a failure at step 41 also undoes steps 31 to 40 and
// their ledger rows. The version stays at 30 instead of stopping at 40.
TEST_F(MigrationRunnerTest, FailurePartWayKeepsTheOldVersion) {
  build_database_at(main_path(), 30);
  {
    // Step 41 creates msgserv_messages; an object of that name makes it fail after
    // steps 31 to 40 have run in the same transaction.
    Connection connection = connect_to(main_path());
    exec_or_throw(connection, "CREATE TABLE msgserv_messages (id INTEGER)");
  }
  // Taken after the blocking table was added, so that table belongs to the expected state.
  const std::string before = snapshot(main_path());
  const auto opened = Database::open(main_path());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(describe_store_error(opened.error()), "table msgserv_messages already exists (code 1)");
  EXPECT_EQ(snapshot(main_path()), before);
  Connection connection = connect_to(main_path());
  EXPECT_EQ(query_int(connection, "PRAGMA user_version"), 30);
  EXPECT_EQ(query_int(connection, "SELECT MAX(version) FROM schema_migrations"), 30);
}

// Running an earlier step again would fail on objects that already exist. The 20 recorded rows
// plus 49 new ones give 69, and the names at 21 and 22 are checked because those are the first
// steps added here.
TEST_F(MigrationRunnerTest, UpgradeFromARecordedVersionRunsOnlyTheMissingSteps) {
  build_database_at(main_path(), 20);
  ASSERT_TRUE(Database::open(main_path()).has_value());
  Connection connection = connect_to(main_path());
  EXPECT_EQ(query_int(connection, "PRAGMA user_version"), 69);
  EXPECT_EQ(query_int(connection, "SELECT COUNT(*) FROM schema_migrations"), 69);
  EXPECT_EQ(query_text(connection, "SELECT checksum FROM schema_migrations WHERE version = 21"),
            "point-ledger-restrictive-fks-v21");
  EXPECT_EQ(query_text(connection, "SELECT checksum FROM schema_migrations WHERE version = 22"),
            "point-history-revisions-v22");
}

// ---- the clamp of version 57 ---------------------------------------------------------------

std::string runtime_document(Connection& connection) {
  return query_text(connection,
                    "SELECT json_value FROM app_settings WHERE section = 'open_nap_runtime'");
}

void insert_runtime_document(const std::filesystem::path& path, const std::string& document) {
  Connection connection = connect_to(path);
  // The document is bound as a parameter, so quotes inside the JSON need no escaping. The other
  // columns hold fixed values.
  auto insert = connection.prepare(
      "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) VALUES "
      "('open_nap_runtime', 4, ?1, '2024-01-02T03:04:05.678Z', 'admin')");
  ASSERT_TRUE(insert.has_value());
  ASSERT_TRUE(insert->bind_all(document).has_value());
  ASSERT_TRUE(insert->run().has_value());
}

TEST_F(MigrationRunnerTest, ClampLineFollowsTheCommit) {
  // Version 56 is the last one before the clamp, so opening the file runs step 57 and everything
  // after it.
  build_database_at(main_path(), 56);
  insert_runtime_document(main_path(), testing::runtime_document_text(70000));

  std::vector<std::string> lines;
  std::vector<std::string> committed_documents;
  // The callback runs while the line is being written and reads the file through a separate
  // connection. That connection cannot see uncommitted changes, so finding the clamped document
  // there proves that the commit came first.
  ScopedDiagnosticSink sink([&](std::string_view line) {
    lines.emplace_back(line);
    // What another connection sees at the moment the line is written.
    Connection observer = connect_to(main_path());
    committed_documents.push_back(runtime_document(observer));
  });
  ASSERT_TRUE(Database::open(main_path()).has_value());
  ASSERT_EQ(lines, std::vector<std::string>{
                       "KESTRUM_SETTINGS_MAX_SESSIONS_CLAMPED previous=70000 ceiling=65535\n"});
  ASSERT_EQ(committed_documents.size(), 1U);
  // The expected document is parsed and serialised again, because the stored text is the program's
  // own rendering and need not match the fixture's layout byte for byte.
  EXPECT_EQ(committed_documents[0],
            deserialize_runtime_document(testing::runtime_document_text(65535))->to_json_text());
}

// The line must stay away when there is nothing to clamp, when step 57 was already recorded, and
// when the clamp is rolled back with a later failure. In that last case a line would report a
// change the file does not contain.
TEST_F(MigrationRunnerTest, NoClampLineWithoutACommittedClamp) {
  struct Case {
    const char* name;
    std::int64_t version;
    std::optional<std::uint64_t> max_sessions; // none: no runtime document
    bool fail_later;
  };
  const Case cases[] = {
      {"no runtime document", 56, std::nullopt, false},
      {"already at the ceiling", 56, 65535, false},
      {"version 57 recorded before", 57, 70000, false},
      {"a later step fails", 56, 70000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_.file(fmt::format("{}.sqlite", &c - cases));
    build_database_at(path, c.version);
    if (c.max_sessions) {
      insert_runtime_document(path, testing::runtime_document_text(*c.max_sessions));
    }
    if (c.fail_later) {
      Connection connection = connect_to(path);
      // A later step needs this name and fails on it, after step 57 has already changed the
      // document in the same transaction.
      exec_or_throw(connection, "CREATE TABLE admin_access_policy_v2 (x INTEGER)");
    }
    CapturedLines captured;
    const auto opened = Database::open(path);
    EXPECT_EQ(opened.has_value(), !c.fail_later);
    EXPECT_TRUE(captured.lines.empty());
    // An empty optional does not equal 70000, so the case without a document is skipped. In both
    // remaining cases the old value must still be stored: once because the transaction was undone,
    // once because step 57 did not run again.
    if (c.max_sessions == 70000) {
      Connection connection = connect_to(path);
      EXPECT_EQ(runtime_document(connection).find("70000") != std::string::npos,
                c.fail_later || c.version == 57);
    }
  }
}

// ---- restore vetting -----------------------------------------------------------------------

TEST_F(MigrationRunnerTest, RestoreVettingOfCandidateFiles) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> prepare;
    std::optional<AccountErrorKind> refused;
  };
  const Case cases[] = {
      {"consistent at version 20", [](Connection& c) { apply_steps(c, 0, 20); }, std::nullopt},
      {"consistent at version 69", [](Connection& c) { apply_steps(c, 0, 69); }, std::nullopt},
      {"user_version 0", [](Connection& c) { exec_or_throw(c, "CREATE TABLE t (x)"); },
       AccountErrorKind::InvalidSchema},
      {"user_version 70",
       [](Connection& c) {
         apply_steps(c, 0, 69);
         exec_or_throw(c, "INSERT INTO schema_migrations VALUES (70, 0, 'future-v70')");
         exec_or_throw(c, "PRAGMA user_version = 70");
       },
       AccountErrorKind::InvalidSchema},
      {"no ledger", [](Connection& c) { exec_or_throw(c, "PRAGMA user_version = 5"); },
       AccountErrorKind::InvalidSchema},
      {"a wrong name",
       [](Connection& c) {
         apply_steps(c, 0, 20);
         exec_or_throw(c, "UPDATE schema_migrations SET checksum = 'x' WHERE version = 20");
       },
       AccountErrorKind::InvalidSchema},
      {"fewer rows than user_version",
       [](Connection& c) {
         apply_steps(c, 0, 20);
         // Leaves 19 rows beside a user_version of 20. The remaining names are all correct, so it
         // is the count that gives the file away.
         exec_or_throw(c, "DELETE FROM schema_migrations WHERE version = 20");
       },
       AccountErrorKind::InvalidSchema},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_.file(fmt::format("{}.sqlite", &c - cases));
    {
      Connection connection = connect_to(path);
      c.prepare(connection);
      // The same rules are checked twice, here on an open connection and below through the file
      // path, and both must reach the same verdict.
      const auto on_connection = verify_completed_migrations(connection);
      EXPECT_EQ(on_connection.has_value(), !c.refused);
      if (c.refused && !on_connection) {
        EXPECT_EQ(on_connection.error().kind, *c.refused);
      }
    }
    const std::string before = snapshot(path);
    const auto on_file = verify_database_file_migrations(path);
    EXPECT_EQ(on_file.has_value(), !c.refused);
    if (c.refused && !on_file) {
      EXPECT_EQ(on_file.error().kind, *c.refused);
    }
    // Vetting does not upgrade: a candidate at version 20 is still at 20 afterwards.
    EXPECT_EQ(snapshot(path), before);
  }
}

// SQLite creates a missing file when it is opened in the usual read-write-create mode, which would
// turn a mistyped path into an empty database. The vetting must report a storage error and leave
// nothing behind.
TEST_F(MigrationRunnerTest, RestoreVettingNeverCreatesAFile) {
  const auto missing = dir_.file("missing.sqlite");
  const auto vetted = verify_database_file_migrations(missing);
  ASSERT_FALSE(vetted.has_value());
  EXPECT_EQ(vetted.error().kind, AccountErrorKind::Storage);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(MigrationNames, MustMatchTheCatalogueExactly) {
  std::vector<MigrationLedgerRow> rows;
  for (std::int64_t v = 1; v <= 3; ++v) {
    rows.push_back({v, std::string(migration_name(v))});
  }
  EXPECT_TRUE(verify_migration_names(3, rows).has_value());
  // Version 0 with no rows is consistent as far as names go.
  EXPECT_TRUE(verify_migration_names(0, {}).has_value());
  // The number of rows has to equal the version, so the same three correct rows fail for 2 as well
  // as for 4.
  EXPECT_FALSE(verify_migration_names(2, rows).has_value());
  EXPECT_FALSE(verify_migration_names(4, rows).has_value());
  auto renamed = rows;
  // Index 1 is version 2. The name is given in capitals because the comparison must respect case.
  renamed[1].checksum = "APP-SETTINGS-V2";
  EXPECT_FALSE(verify_migration_names(3, renamed).has_value());
  auto shifted = rows;
  // The name still belongs to version 3, so it is the row's number that must cause the refusal.
  shifted[2].version = 4;
  EXPECT_FALSE(verify_migration_names(3, shifted).has_value());
}

} // namespace
} // namespace kestrum::testing
