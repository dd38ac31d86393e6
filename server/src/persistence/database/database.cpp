/*
 * Opens SQLite connections with the required settings, leases them from a shared cache, and checks
 * or checkpoints the main database. A new connection passes through open_wal_connection and then
 * the synchronous read-back in open_connection; leases reuse an idle one where they can.
 * Database::open also runs the migrations before it hands out the object. Separately,
 * begin_auth_revision and its guard move a revision clock from even to odd and back to even around
 * a change.
 */
#include "persistence/database/database.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/diagnostic_line.hpp"
#include "encoding/ascii_case.hpp"
#include "persistence/database/migration_catalogue.hpp"
#include "persistence/database/migration_runner.hpp"

namespace kestrum {
namespace {

// Column 0 of the one row `sql` yields, read by the strict reader `Read`; NoRows when
// it yields none (query_int64 in persistence/sqlite/sqlite.hpp is the int64 form).
template <auto Read>
auto query_column(Connection& connection, std::string_view sql)
    -> decltype((std::declval<const Statement&>().*Read)(0)) {
  auto statement = connection.prepare(sql);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto row = statement->step_row(); !row) {
    return std::unexpected(std::move(row.error()));
  }
  return ((*statement).*Read)(0);
}

} // namespace

// ---- Connection set-up -----------------------------------------------------------------

bool is_wal_journal_mode(std::string_view mode) noexcept {
  return encoding::ascii_iequals(mode, "wal");
}

// Also serves open_connection as the builder of the mismatch error for a mode already found not to
// be WAL.
std::expected<void, AccountStoreError> check_journal_mode_read_back(std::string_view actual) {
  if (!is_wal_journal_mode(actual)) {
    return std::unexpected(
        AccountStoreError::pragma_mismatch("journal_mode", "wal", std::string(actual)));
  }
  return {};
}

// SQLite reports the synchronous level as a number, and 1 is NORMAL.
std::expected<void, AccountStoreError> check_synchronous_read_back(std::int64_t actual) {
  if (actual != 1) {
    return std::unexpected(
        AccountStoreError::pragma_mismatch("synchronous", "1", fmt::format("{}", actual)));
  }
  return {};
}

std::expected<Connection, WalConnectionFailure>
open_wal_connection(const std::filesystem::path& path) {
  // Each step runs only after the previous one succeeded; returning drops (closes) the
  // partly configured connection.
  auto connection = Connection::open(path, kConnectionOpenFlags);
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  // Set first, so that the timeout already covers the statements below when another connection
  // holds a lock.
  if (auto set = connection->set_busy_timeout(kConnectionBusyTimeoutMs); !set) {
    return std::unexpected(std::move(set.error()));
  }
  // SQLite keeps this setting per connection, not in the file, so each new connection has to set
  // it.
  if (auto set = connection->exec("PRAGMA foreign_keys = ON"); !set) {
    return std::unexpected(std::move(set.error()));
  }
  if (auto set = connection->exec("PRAGMA journal_mode = WAL"); !set) {
    return std::unexpected(std::move(set.error()));
  }
  // SQLite does not report an error when it cannot switch the mode; it keeps the old one. Only
  // reading the mode back shows whether WAL is in force.
  auto mode = query_column<&Statement::read_text>(*connection, "PRAGMA journal_mode");
  if (!mode) {
    return std::unexpected(std::move(mode.error()));
  }
  if (!is_wal_journal_mode(*mode)) {
    return std::unexpected(JournalModeRefused{std::move(*mode)});
  }
  if (auto set = connection->exec("PRAGMA synchronous = NORMAL"); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return connection;
}

// ---- Database --------------------------------------------------------------------------

std::expected<Database, AccountStoreError> Database::open(const std::filesystem::path& path) {
  Database db(path);
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  // The migrations run on a connection of their own, which is closed on return; later callers open
  // or lease others.
  if (auto migrated = run_migrations(*connection); !migrated) {
    return std::unexpected(std::move(migrated.error()));
  }
  return db;
}

Database Database::without_migration(const std::filesystem::path& path) {
  return Database(path);
}

std::expected<Connection, AccountStoreError> Database::open_connection() const {
  auto connection = open_wal_connection(shared_->path);
  if (!connection) {
    if (auto* refused = std::get_if<JournalModeRefused>(&connection.error())) {
      // Taking error() without a test is valid here: the refused mode failed is_wal_journal_mode,
      // and the check applies that same test, so it cannot succeed.
      return std::unexpected(check_journal_mode_read_back(refused->actual).error());
    }
    return std::unexpected(std::get<SqliteError>(std::move(connection.error())));
  }
  auto synchronous = query_int64(*connection, "PRAGMA synchronous");
  if (!synchronous) {
    return std::unexpected(std::move(synchronous.error()));
  }
  if (auto checked = check_synchronous_read_back(*synchronous); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::move(*connection);
}

std::expected<ConnectionLease, AccountStoreError> Database::lease_connection() const {
  const std::shared_ptr<ConnectionCache>& cache = shared_->connection_cache;
  if (std::unique_ptr<PooledConnection> idle = cache->take()) {
    return ConnectionLease(cache, std::move(idle));
  }
  auto connection = open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  return ConnectionLease(cache, std::make_unique<PooledConnection>(std::move(*connection)));
}

// ---- Authentication revision clock ------------------------------------------------------

std::uint64_t AuthRevisionClock::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

// An odd value means a change is in progress, an even one that none is. The guard keeps the mutex
// for its whole life, so a second begin, and value(), block until it is destroyed. A thread that
// holds a guard must therefore call neither on the same clock.
std::expected<AuthRevisionGuard, AccountStoreError>
begin_auth_revision(const std::shared_ptr<AuthRevisionClock>& clock) {
  if (!clock) {
    throw std::logic_error("begin_auth_revision without a clock");
  }
  // A std::mutex is never left marked by a holder that unwound: the guard's destructor
  // released it, so the clock is simply taken here.
  std::unique_lock lock(clock->mutex_);
  const std::uint64_t next = clock->value_ + 1; // wraps at 2^64
  // From 4 the next value is 5, and the guard later stores 6. From 2^64 - 2 the next would be the
  // maximum, which is refused because the closing step would wrap to 0. An odd current value, such
  // as 5, gives an even next and is refused too. The clock is unchanged after a refusal.
  if (next % 2 == 0 || next == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(
        AccountStoreError::of(AccountStoreError::Kind::AuthRevisionClockExhausted));
  }
  clock->value_ = next;
  // The atomic copy can be read without the mutex, which the guard holds for the length of the
  // change.
  clock->current_.store(next, std::memory_order_release);
  return AuthRevisionGuard(clock, std::move(lock), next);
}

// The closing even value is stored while the mutex is still held, since lock_ is released only
// after this body. A guard that does not own the lock changes nothing.
AuthRevisionGuard::~AuthRevisionGuard() {
  if (lock_.owns_lock()) {
    // revision_ is odd and below 2^64 - 1, so this cannot wrap.
    clock_->value_ = revision_ + 1;
    clock_->current_.store(revision_ + 1, std::memory_order_release);
  }
}

// ---- Checkpoints and probes ------------------------------------------------------------

std::expected<WalCheckpoint, AccountStoreError> checkpoint_wal(const Database& db) {
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto statement = connection->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto row = statement->step_row(); !row) {
    return std::unexpected(std::move(row.error()));
  }
  // A blocked checkpoint is still a successful statement that yields a row, so the busy column has
  // to be read. The other two count the frames in the log and those already copied: a row of 1,
  // 120, 80 means blocked with 80 of 120 frames copied.
  auto busy = statement->read_int64(0);
  if (!busy) {
    return std::unexpected(std::move(busy.error()));
  }
  auto log = statement->read_int64(1);
  if (!log) {
    return std::unexpected(std::move(log.error()));
  }
  auto checkpointed = statement->read_int64(2);
  if (!checkpointed) {
    return std::unexpected(std::move(checkpointed.error()));
  }
  return WalCheckpoint{*busy != 0, *log, *checkpointed};
}

// Best effort: a failed or blocked checkpoint becomes a diagnostic line and the caller carries on,
// with no result to test.
void checkpoint_main_database(const Database& db, std::string_view stage) {
  auto checkpoint = checkpoint_wal(db);
  if (!checkpoint) {
    DiagnosticLine("KESTRUM_MAIN_CHECKPOINT_DEGRADED")
        .field("stage", stage)
        .field("error", describe_store_error(checkpoint.error()))
        .emit();
    return;
  }
  if (checkpoint->busy) {
    DiagnosticLine("KESTRUM_MAIN_CHECKPOINT_DEGRADED")
        .field("stage", stage)
        .field("busy", 1)
        .field("log", checkpoint->log)
        .field("checkpointed", checkpoint->checkpointed)
        .emit();
  }
}

std::expected<void, AccountStoreError> probe_main_schema(const Database& db) {
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  // Two records of the version must both equal the target: the number in the database header and
  // the newest row of the migrations table. Nothing is migrated here.
  auto user_version = query_int64(*connection, "PRAGMA user_version");
  if (!user_version) {
    return std::unexpected(std::move(user_version.error()));
  }
  if (*user_version != kTargetSchemaVersion) {
    return std::unexpected(AccountStoreError::of(AccountStoreError::Kind::InvalidSchema));
  }
  // MAX over an empty table yields one row holding NULL, hence the optional reader. An empty value
  // differs from the target and ends as InvalidSchema, whereas a missing table fails in prepare
  // with SQLite's own error.
  auto newest = query_column<&Statement::read_optional_int64>(
      *connection, "SELECT MAX(version) FROM schema_migrations");
  if (!newest) {
    return std::unexpected(std::move(newest.error()));
  }
  if (*newest != kTargetSchemaVersion) {
    return std::unexpected(AccountStoreError::of(AccountStoreError::Kind::InvalidSchema));
  }
  return {};
}

std::expected<void, AccountStoreError> probe_user_state_schema(const Database& db) {
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  // Preparing is the whole test: SQLite resolves the table and column names at that point and
  // fails if one is missing. The statement is never stepped, so no row is read.
  auto statement =
      connection->prepare("SELECT user_id, generic_wallop_preference FROM user_state LIMIT 0");
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  return {};
}

} // namespace kestrum
