/*
 * Exercises the persistence layer against real SQLite files: connection settings, write
 * transactions, the authentication revision clock, checkpoints, schema probes and error texts. The
 * fixture supplies a scratch directory and a connection helper that throws when opening fails, so
 * test bodies work with a plain Connection. Where migrated tables would get in the way, tests use
 * a handle made without migration and create their own. Most tests walk a table of cases, and the
 * threaded ones join their workers before asserting on what those workers wrote.
 */
#include "persistence/database/database.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/support/captured_lines.hpp"
#include "server/persistence/connection_queries.hpp"
#include "server/persistence/scratch_dir.hpp"

namespace kestrum::testing {
namespace {

using namespace std::chrono_literals;
using AccountErrorKind = AccountStoreError::Kind;
// This is 2^64 - 1, an odd number. The clock cases near the upper end are written as offsets from
// it, so whether each start is odd or even can be read off.
constexpr std::uint64_t kLargestU64 = std::numeric_limits<std::uint64_t>::max();

// The SQL may hold several statements separated by semicolons. ASSERT_TRUE returns from this
// helper alone, so after a failed statement the calling test is marked as failed but keeps
// running.
void run(Connection& connection, const std::string& sql) {
  const auto ran = connection.exec(sql);
  ASSERT_TRUE(ran.has_value()) << sql << ": " << error_text(ran.error());
}

class DatabaseTest : public ::testing::Test {
protected:
  [[nodiscard]] std::filesystem::path main_path() const { return dir_.file("main.sqlite"); }
  // Each call builds a separate handle on the same path. A test that depends on state shared
  // through the handle, such as the revision clock, must keep one handle and use or copy that.
  [[nodiscard]] Database database() const { return Database::without_migration(main_path()); }

  // Throws instead of asserting because googletest's ASSERT macros need a function that returns
  // void. The exception carries the debug form of the error, which names the underlying cause.
  Connection connect(const Database& db) {
    auto connection = db.open_connection();
    if (!connection) {
      throw std::runtime_error(error_debug(connection.error()));
    }
    return std::move(*connection);
  }

  // googletest constructs a new fixture object for every test, and this directory with it, so the
  // tests can all use the name main.sqlite.
  testing::ScratchDir dir_;
};

// SQLite keeps synchronous, foreign_keys and busy_timeout per connection, not in the file. Reading
// them from a connection opened after Database::open shows that open_connection applies them
// itself.
TEST_F(DatabaseTest, OpenCreatesTheFileAndConnectionsReadBackTheirSettings) {
  ASSERT_FALSE(std::filesystem::exists(main_path()));
  const auto db = Database::open(main_path());
  ASSERT_TRUE(db.has_value()) << error_debug(db.error());
  EXPECT_TRUE(std::filesystem::exists(main_path()));
  EXPECT_EQ(db->path(), main_path());

  Connection connection = connect(*db);
  EXPECT_EQ(query_text(connection, "PRAGMA journal_mode"), "wal");
  // SQLite reports this level as a number, and 1 is NORMAL.
  EXPECT_EQ(query_int(connection, "PRAGMA synchronous"), 1);
  EXPECT_EQ(query_int(connection, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_int(connection, "PRAGMA busy_timeout"), 5000);
}

TEST_F(DatabaseTest, NewFilesAreNoLooserThanTheUmask) {
  // The umask belongs to the whole process, so a destructor restores it even when an ASSERT leaves
  // the test early. Without that, later tests would create their files under 077.
  struct UmaskScope {
    // umask returns the mask it replaces, so one call both sets the new value and saves the old
    // one.
    mode_t previous = ::umask(077);
    ~UmaskScope() { ::umask(previous); }
  } umask_scope;
  {
    // The connection must stay open during the checks: SQLite normally deletes the -wal and -shm
    // files when the last connection closes. The write that follows makes sure both exist.
    Connection connection = connect(database());
    run(connection, "CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)");
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const auto path = main_path().string() + suffix;
      ASSERT_TRUE(std::filesystem::exists(path)) << path;
      const auto permissions = std::filesystem::status(path).permissions();
      // Masking with perms::all leaves out the set-id and sticky bits. SQLite's default mode 0644
      // under a umask of 077 gives 0600, and both side files must match that as well.
      EXPECT_EQ(permissions & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
          << path;
    }
  }
}

// Both routes to a connection are covered: Database::open, and open_connection on a handle that
// skipped migration. The error must name the mode SQLite really reported, not just say that WAL
// was refused.
TEST_F(DatabaseTest, RefusesEveryConnectionWhereWalCannotBeEnabled) {
  struct Case {
    std::string path;
    std::string actual;
  };
  // The dot-file locking VFS has no shared memory, so SQLite keeps the rollback journal;
  // in-memory databases only ever report "memory".
  const Case cases[] = {
      {"file:" + main_path().string() + "?vfs=unix-dotfile", "delete"},
      {":memory:", "memory"},
      {"file:scratch?mode=memory", "memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string text =
        "database PRAGMA journal_mode mismatch: expected wal, actual " + c.actual;
    const auto opened = Database::open(c.path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), AccountStoreError::pragma_mismatch("journal_mode", "wal", c.actual));
    EXPECT_EQ(error_text(opened.error()), text);
    const Database db = Database::without_migration(c.path);
    // The second attempt on the same handle must fail like the first, so a refusal may not leave
    // the handle in a state that lets a later connection through.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto connection = db.open_connection();
      ASSERT_FALSE(connection.has_value());
      EXPECT_EQ(error_text(connection.error()), text);
    }
  }
}

TEST(ConnectionReadBack, JournalModeMustBeWalInAnyCase) {
  for (const char* accepted : {"wal", "WAL", "Wal", "wAL"}) {
    EXPECT_TRUE(check_journal_mode_read_back(accepted).has_value()) << accepted;
  }
  // Near misses show that the whole text is compared: a prefix, a longer word and a leading space
  // are refused. The last entry has an accented letter in UTF-8 where the "a" belongs, so only a
  // difference in case is forgiven.
  for (const char* refused : {"", "wa", "wall", " wal", "delete", "memory", "w\xc3\xa1l"}) {
    const auto checked = check_journal_mode_read_back(refused);
    ASSERT_FALSE(checked.has_value()) << refused;
    EXPECT_EQ(error_text(checked.error()),
              std::string("database PRAGMA journal_mode mismatch: expected wal, actual ") +
                  refused);
  }
}

// SQLite numbers the levels 0 OFF, 1 NORMAL, 2 FULL and 3 EXTRA. The match is exact, so the
// stricter levels 2 and 3 are refused just like 0.
TEST(ConnectionReadBack, SynchronousMustBeNormal) {
  EXPECT_TRUE(check_synchronous_read_back(1).has_value());
  struct Case {
    std::int64_t actual;
    const char* text;
  };
  const Case cases[] = {
      {0, "database PRAGMA synchronous mismatch: expected 1, actual 0"},
      {2, "database PRAGMA synchronous mismatch: expected 1, actual 2"},
      {3, "database PRAGMA synchronous mismatch: expected 1, actual 3"},
  };
  for (const auto& c : cases) {
    const auto checked = check_synchronous_read_back(c.actual);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(error_text(checked.error()), c.text);
  }
}

TEST_F(DatabaseTest, UnusableFilesFailAsStorage) {
  std::filesystem::create_directory(dir_.file("a-directory"));
  {
    std::FILE* garbage = std::fopen(dir_.file("garbage.sqlite").c_str(), "wb");
    ASSERT_NE(garbage, nullptr);
    // These bytes lack the header string that starts every SQLite database. SQLite can open such a
    // file and notices on first reading it, hence code 26 here and code 14 for the two paths that
    // cannot be opened.
    const std::string bytes(4096, 'x');
    std::fwrite(bytes.data(), 1, bytes.size(), garbage);
    // Closing flushes the buffered bytes, so SQLite finds the full 4096 bytes when the cases run.
    std::fclose(garbage);
  }
  struct Case {
    std::filesystem::path path;
    std::string description;
  };
  const Case cases[] = {
      {dir_.path() / "missing" / "main.sqlite", "unable to open database file (code 14)"},
      {dir_.file("a-directory"), "unable to open database file (code 14)"},
      {dir_.file("garbage.sqlite"), "file is not a database (code 26)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto opened = Database::open(c.path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, AccountErrorKind::Storage);
    // The general text hides the SQLite details on purpose of the interface being tested: only
    // describe_store_error gives the message and code.
    EXPECT_EQ(error_text(opened.error()), "persistent storage failed");
    EXPECT_EQ(describe_store_error(opened.error()), c.description);
  }
}

// ---- Write transactions ------------------------------------------------------------------

enum class Ending { Commit, FailedStatement, EarlyReturn, Exception };

// Inserts rows 1 and 2 in one write transaction, ending it the way `ending` says.
std::expected<void, AccountStoreError> write_two_rows(Connection& connection, Ending ending) {
  // The transaction object lives until the function is left. Every path that does not reach
  // commit() therefore depends on its destructor to roll row 1 back.
  auto transaction = Transaction::immediate(connection);
  if (!transaction) {
    return std::unexpected(transaction.error());
  }
  if (auto inserted = connection.exec("INSERT INTO t VALUES (1)"); !inserted) {
    return std::unexpected(inserted.error());
  }
  switch (ending) {
  case Ending::EarlyReturn:
    // Returns success without committing. The caller must see a value here and still find no rows,
    // which separates the function's result from the fate of the transaction.
    return {};
  case Ending::Exception:
    throw std::runtime_error("holder failed");
  case Ending::FailedStatement:
    // The table's primary key already holds 1, so this insert violates the constraint. Were it
    // accepted, the function would go on to commit and the caller's checks for this ending would
    // fail.
    if (auto duplicate = connection.exec("INSERT INTO t VALUES (1)"); !duplicate) {
      return std::unexpected(duplicate.error());
    }
    break;
  case Ending::Commit:
    break;
  }
  if (auto inserted = connection.exec("INSERT INTO t VALUES (2)"); !inserted) {
    return std::unexpected(inserted.error());
  }
  // A failed commit is passed on as the function's own error.
  return transaction->commit();
}

TEST_F(DatabaseTest, AbandonedWriteTransactionsLeaveNoPartialRows) {
  const Database db = database();
  struct Case {
    Ending ending;
    std::int64_t rows;
  };
  const Case cases[] = {
      {Ending::FailedStatement, 0},
      {Ending::EarlyReturn, 0},
      {Ending::Exception, 0},
      {Ending::Commit, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ending));
    // This connection rebuilds the table for each case and stays open as a second observer. Row
    // counts therefore start from zero whatever the previous case committed.
    Connection setup = connect(db);
    run(setup, "DROP TABLE IF EXISTS t; CREATE TABLE t (v INTEGER PRIMARY KEY)");

    Connection writer = connect(db);
    try {
      const auto written = write_two_rows(writer, c.ending);
      // An early return counts as success, so FailedStatement is the one ending that yields an
      // error. The Exception ending does not reach this line.
      EXPECT_EQ(written.has_value(), c.ending != Ending::FailedStatement);
    } catch (const std::runtime_error&) {
      EXPECT_EQ(c.ending, Ending::Exception);
    }
    // Rolled back by the scope itself, not by closing the connection.
    EXPECT_FALSE(writer.in_transaction());
    // The writer would also see its own uncommitted rows, whereas the other connection sees
    // committed ones. Equal counts on both mean that the data is settled: 0 after a rollback, 2
    // after a commit.
    EXPECT_EQ(query_int(writer, "SELECT COUNT(*) FROM t"), c.rows);
    EXPECT_EQ(query_int(setup, "SELECT COUNT(*) FROM t"), c.rows);
  }
}

// The first connection takes the write lock before the thread starts, so the second has to wait
// inside Transaction::immediate. It then reads a flag that was raised just before the first
// commit, and finding it set proves that it did not get in early.
TEST_F(DatabaseTest, SecondWriterWaitsForTheFirst) {
  const Database db = database();
  Connection first = connect(db);
  run(first, "CREATE TABLE t (v INTEGER PRIMARY KEY)");

  auto transaction = Transaction::immediate(first);
  ASSERT_TRUE(transaction.has_value());
  std::atomic<bool> first_committing{false};
  std::atomic<bool> second_saw_commit{false};
  std::atomic<bool> second_wrote{false};
  std::thread second([&] {
    Connection connection = connect(db);
    auto own = Transaction::immediate(connection);
    // Leaving early keeps both flags false, so a failure to obtain the transaction shows up in the
    // expectations after the join.
    if (!own) {
      return;
    }
    second_saw_commit = first_committing.load();
    second_wrote = connection.exec("INSERT INTO t VALUES (2)").has_value() && own->commit();
  });
  // Gives the thread time to reach the lock. The pause is far below the 5000 ms busy timeout, so
  // the waiting writer does not give up.
  std::this_thread::sleep_for(200ms);
  run(first, "INSERT INTO t VALUES (1)");
  // Must be set before the commit. Set afterwards, the second writer could take the freed lock
  // first and read false although it had waited correctly.
  first_committing = true;
  const auto committed = transaction->commit();
  // The join comes before any ASSERT, because destroying a thread that is still joinable
  // terminates the process.
  second.join();
  ASSERT_TRUE(committed.has_value());

  EXPECT_TRUE(second_saw_commit);
  EXPECT_TRUE(second_wrote);
  EXPECT_EQ(query_int(first, "SELECT COUNT(*) FROM t"), 2);
}

// ---- Authentication revision clock -------------------------------------------------------

TEST_F(DatabaseTest, AuthRevisionHoldersAreSerialisedAndGetOddRevisions) {
  const Database db = database();
  std::latch first_taken(1);
  std::latch release_first(1);
  std::atomic<bool> second_taken{false};
  // Plain integers are enough: each is written by one thread and read after that thread is joined.
  std::uint64_t first_revision = 0;
  std::uint64_t second_revision = 0;

  std::thread first([&] {
    auto guard = begin_auth_revision(db.auth_revision_clock());
    // 0 stands for failure, which cannot be mistaken for a revision because those are odd.
    first_revision = guard ? guard->revision() : 0;
    // Counted down even when no guard was obtained, since the main thread would otherwise wait on
    // this latch without end.
    first_taken.count_down();
    release_first.wait();
  });
  first_taken.wait();
  const Database copy = db; // copies share the clock
  std::thread second([&] {
    auto guard = begin_auth_revision(copy.auth_revision_clock());
    second_revision = guard ? guard->revision() : 0;
    second_taken = true;
  });
  // The pause gives a broken clock the chance to let the second holder through. A slow machine can
  // hide such a defect here but cannot cause a false failure.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second_taken) << "the second holder must wait for the first guard";
  release_first.count_down();
  first.join();
  second.join();

  EXPECT_EQ(first_revision, 1u);
  EXPECT_EQ(second_revision, 3u);
  EXPECT_EQ(db.auth_revision_clock()->value(), 4u);
  // Another handle has a clock of its own, starting again at 0.
  EXPECT_EQ(database().auth_revision_clock()->value(), 0u);
}

// Two holders fail, one by returning an error and one by throwing, and both still use up a
// revision. The clock goes 0, 1, 2 for the first and 3, 4 for the second, so the next guard gets
// 5.
TEST(AuthRevisionClock, FailingHolderStillReleases) {
  const auto clock = std::make_shared<AuthRevisionClock>();
  const auto failing_write = [&]() -> std::expected<void, AccountStoreError> {
    auto guard = begin_auth_revision(clock);
    if (!guard) {
      return std::unexpected(guard.error());
    }
    // The guard is already held at this point, so its destructor has to release the clock while an
    // error is being returned.
    return std::unexpected(AccountStoreError::of(AccountErrorKind::InvalidAccountInput));
  };
  EXPECT_FALSE(failing_write().has_value());
  EXPECT_THROW(
      {
        auto guard = begin_auth_revision(clock);
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);

  // If either failed holder had kept the clock, this call would wait for it instead of returning.
  const auto next = begin_auth_revision(clock);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->revision(), 5u);
}

// A revision is handed out if the next number is odd and is not the last 64-bit value. Starting at
// 2^64 - 4 gives revision 2^64 - 3 and leaves 2^64 - 2, from which the next request is refused. A
// refusal leaves the value as it was.
TEST(AuthRevisionClock, RefusesToHandOutAnEvenOrTheLastNumber) {
  struct Case {
    std::uint64_t value;
    std::optional<std::uint64_t> revision; // none: exhausted
    std::uint64_t after;
  };
  const Case cases[] = {
      {0, 1, 2},
      {kLargestU64 - 3, kLargestU64 - 2, kLargestU64 - 1},
      {kLargestU64 - 1, std::nullopt, kLargestU64 - 1}, // next would be 2^64 - 1
      {kLargestU64, std::nullopt, kLargestU64},         // next wraps to 0, which is even
      {5, std::nullopt, 5}, // an odd value at rest cannot give an odd next
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto clock = std::make_shared<AuthRevisionClock>(c.value);
    {
      // The inner block ends the guard's life before the value is read. For a start of 0 the clock
      // stands at 1 while the guard exists and reaches the expected 2 on release.
      const auto guard = begin_auth_revision(clock);
      if (c.revision) {
        ASSERT_TRUE(guard.has_value());
        EXPECT_EQ(guard->revision(), *c.revision);
      } else {
        ASSERT_FALSE(guard.has_value());
        EXPECT_EQ(guard.error().kind, AccountErrorKind::AuthRevisionClockExhausted);
        EXPECT_EQ(error_text(guard.error()),
                  "administrator authentication revision clock is exhausted");
      }
    }
    EXPECT_EQ(clock->value(), c.after); // also proves the lock was released
  }
}

// ---- Checkpoints -------------------------------------------------------------------------

TEST_F(DatabaseTest, CheckpointCompletesWithoutReaders) {
  const Database db = database();
  Connection writer = connect(db);
  run(writer, "CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2)");

  // The writer is still open but holds no transaction, so it does not block the checkpoint. Its
  // open connection also keeps the -wal file in place, which lets the size be read as 0
  // afterwards.
  const auto checkpoint = checkpoint_wal(db);
  ASSERT_TRUE(checkpoint.has_value()) << error_debug(checkpoint.error());
  EXPECT_FALSE(checkpoint->busy);
  EXPECT_EQ(std::filesystem::file_size(main_path().string() + "-wal"), 0u);

  CapturedLines captured;
  // A checkpoint that completes must stay silent; a line is written when it is busy or fails.
  checkpoint_main_database(db, "exit");
  EXPECT_TRUE(captured.lines.empty());
}

// Each checkpoint waits out the 5000 ms busy timeout, so the two run side by side, each
// on its own database; both databases are written alike, so their logs hold as many
// frames.
TEST_F(DatabaseTest, CheckpointIsBusyWhileAReaderHoldsASnapshot) {
  // Returns both connections because the caller must keep them alive: closing the reader would
  // release its snapshot and let the checkpoint finish.
  const auto hold_snapshot = [this](const Database& db) {
    Connection writer = connect(db);
    run(writer, "CREATE TABLE t (v INTEGER)");
    for (int i = 0; i < 10; ++i) {
      // Each insert commits by itself, so the log gains frames with every round.
      run(writer, "INSERT INTO t VALUES (1)");
    }
    Connection reader = connect(db);
    run(reader, "BEGIN");
    // A plain BEGIN takes no snapshot. The first read does, so this query is what pins the log as
    // well as a check of the row count.
    EXPECT_EQ(query_int(reader, "SELECT COUNT(*) FROM t"), 10);
    return std::pair{std::move(writer), std::move(reader)};
  };
  const Database db = database();
  const Database alike = Database::without_migration(dir_.file("alike.sqlite"));
  auto held = hold_snapshot(db);
  auto held_alike = hold_snapshot(alike);

  // Filled in by the thread and read after the join. The outer layer says whether the call has
  // returned, the inner one whether it succeeded.
  std::optional<std::expected<WalCheckpoint, AccountStoreError>> checkpoint;
  std::thread checkpointing([&] { checkpoint.emplace(checkpoint_wal(db)); });
  CapturedLines captured;
  checkpoint_main_database(alike, "exit");
  checkpointing.join();

  ASSERT_TRUE(checkpoint->has_value()) << error_debug(checkpoint->error());
  // A blocked checkpoint is not an error: the call succeeds and reports busy along with its frame
  // counts.
  EXPECT_TRUE((*checkpoint)->busy);
  EXPECT_GT((*checkpoint)->log, 0);
  ASSERT_EQ(captured.lines.size(), 1u);
  // The expected counts come from the other database's checkpoint, so the test does not depend on
  // how many frames SQLite writes for these statements.
  EXPECT_EQ(captured.lines[0],
            fmt::format("KESTRUM_MAIN_CHECKPOINT_DEGRADED stage=exit busy=1 log={} "
                        "checkpointed={}\n",
                        (*checkpoint)->log, (*checkpoint)->checkpointed));
  run(held.second, "COMMIT");
  run(held_alike.second, "COMMIT");
}

TEST_F(DatabaseTest, FailedCheckpointWritesTheErrorLine) {
  const Database db = Database::without_migration(dir_.path() / "missing" / "main.sqlite");
  CapturedLines captured;
  // The parent directory does not exist, so no connection can be opened. The line then carries an
  // error field in place of the busy and frame fields, and the stage appears as it was passed in.
  checkpoint_main_database(db, "restart");
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_EQ(captured.lines[0], "KESTRUM_MAIN_CHECKPOINT_DEGRADED stage=restart "
                               "error=unable to open database file (code 14)\n");
}

// ---- Schema probes -----------------------------------------------------------------------

TEST_F(DatabaseTest, MainSchemaProbeWantsVersion69InPragmaAndLedger) {
  struct Case {
    const char* name;
    std::int64_t user_version;
    std::optional<std::int64_t> ledger_rows; // none: no ledger table
    std::optional<AccountErrorKind> error;
  };
  const Case cases[] = {
      {"current", 69, 69, std::nullopt},
      {"newer build", 70, 70, AccountErrorKind::InvalidSchema},
      {"ledger ahead", 69, 70, AccountErrorKind::InvalidSchema},
      {"older", 68, 68, AccountErrorKind::InvalidSchema},
      {"empty ledger", 69, 0, AccountErrorKind::InvalidSchema},
      {"untouched", 0, 0, AccountErrorKind::InvalidSchema},
      {"no ledger", 69, std::nullopt, AccountErrorKind::Storage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Database db = Database::without_migration(dir_.file(std::string(c.name) + ".sqlite"));
    {
      Connection connection = connect(db);
      if (c.ledger_rows) {
        run(connection, "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, "
                        "applied_at INTEGER NOT NULL, checksum TEXT NOT NULL)");
        // The recursion counts from 1 to the wanted number. For 0 it would still produce its
        // starting row 1, which the final condition removes. The names m1, m2 and so on are
        // invented, so the passing case also shows that this probe looks at versions and not at
        // names.
        run(connection, fmt::format("WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 "
                                    "FROM n WHERE v < {0}) INSERT INTO schema_migrations "
                                    "SELECT v, unixepoch(), 'm' || v FROM n WHERE {0} > 0",
                                    *c.ledger_rows));
      }
      // Set independently of the ledger, which is how the "ledger ahead" case gets 69 here beside
      // a highest row of 70.
      run(connection, fmt::format("PRAGMA user_version = {}", c.user_version));
    }
    const auto probed = probe_main_schema(db);
    if (!c.error) {
      EXPECT_TRUE(probed.has_value()) << error_debug(probed.error());
    } else {
      ASSERT_FALSE(probed.has_value());
      EXPECT_EQ(probed.error().kind, *c.error) << error_debug(probed.error());
    }
  }
}

// The tables are empty, so the probe has to pass on the presence of the columns alone. What is
// missing shows in SQLite's own message, under its general error code 1.
TEST_F(DatabaseTest, UserStateProbeNeedsBothColumns) {
  struct Case {
    const char* name;
    const char* schema;
    std::optional<std::string> description; // none: passes
  };
  const Case cases[] = {
      {"both",
       "CREATE TABLE user_state (user_id BLOB PRIMARY KEY, "
       "generic_wallop_preference INTEGER)",
       std::nullopt},
      {"one column", "CREATE TABLE user_state (user_id BLOB PRIMARY KEY)",
       "no such column: generic_wallop_preference (code 1)"},
      {"no table", "CREATE TABLE other (v INTEGER)", "no such table: user_state (code 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Database db = Database::without_migration(dir_.file(std::string(c.name) + ".sqlite"));
    {
      Connection connection = connect(db);
      run(connection, c.schema);
    }
    const auto probed = probe_user_state_schema(db);
    if (!c.description) {
      EXPECT_TRUE(probed.has_value()) << error_debug(probed.error());
    } else {
      ASSERT_FALSE(probed.has_value());
      EXPECT_EQ(probed.error().kind, AccountErrorKind::Storage);
      EXPECT_EQ(describe_store_error(probed.error()), *c.description);
    }
  }
}

// ---- Error texts -------------------------------------------------------------------------

TEST(AccountStoreError, DisplayDebugAndDiagnosticForms) {
  struct Case {
    AccountStoreError error;
    std::string text;
    std::string debug;
    std::string description;
  };
  // An extended SQLite code keeps the primary code in its low byte: 517 is 2 * 256 + 5, which is
  // why it reads as "database is locked" just like 5.
  const Case cases[] = {
      {SqliteError::from_sqlite(5, "database is locked"), "persistent storage failed",
       "Storage(Sqlite { code: 5, message: \"database is locked\" })",
       "database is locked (code 5)"},
      // SQLite gave no message: its description of the (extended) code stands in.
      {SqliteError::from_sqlite(517, ""), "persistent storage failed",
       "Storage(Sqlite { code: 517, message: \"\" })", "database is locked (code 517)"},
      {SqliteError::of_kind(SqliteError::Kind::NoRows), "persistent storage failed",
       "Storage(NoRows)", "query returned no rows"},
      {AccountStoreError::pragma_mismatch("synchronous", "1", "2"),
       "database PRAGMA synchronous mismatch: expected 1, actual 2",
       "PragmaMismatch { setting: \"synchronous\", expected: \"1\", actual: \"2\" }",
       "database PRAGMA synchronous mismatch: expected 1, actual 2"},
      {AccountStoreError::unsupported_migration(70),
       "database migration version 70 is newer than this binary", "UnsupportedMigration(70)",
       "database migration version 70 is newer than this binary"},
      {AccountStoreError::import_target_not_empty(3),
       "import target database already has 3 user rows", "ImportTargetNotEmpty { users: 3 }",
       "import target database already has 3 user rows"},
      {AccountStoreError::of(AccountErrorKind::InvalidWallopPreference),
       "invalid stored Wallop preference", "InvalidWallopPreference",
       "invalid stored Wallop preference"},
      {AccountStoreError::of(AccountErrorKind::SyncDeadlineExceeded),
       "link synchronization deadline exceeded", "SyncDeadlineExceeded",
       "link synchronization deadline exceeded"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.error), c.text);
    EXPECT_EQ(error_debug(c.error), c.debug);
    EXPECT_EQ(describe_store_error(c.error), c.description);
  }
  EXPECT_THROW((void)AccountStoreError::of(AccountErrorKind::PragmaMismatch), std::logic_error);
}

} // namespace
} // namespace kestrum::testing
