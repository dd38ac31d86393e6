#pragma once

// Database: the handle through which every part of the server reaches "main.sqlite".
//
// The handle is a small value: the file's path, a shared authentication revision clock
// and a shared cache of idle connections, all three behind one shared pointer, so that a
// copy (the login path makes several) costs one reference count and copies no path. A
// database operation opens its own connection with `open_connection`, uses it on one
// thread and drops it (which closes it); the short, frequent operations of the login path
// lease a reused connection with `lease_connection` instead
// (persistence/sqlite/connection_lease.hpp says why and what a lease may do). Every function
// here blocks the calling thread; asynchronous callers run them on the blocking-work pool.
//
// Writes: an operation that writes more than one statement, or reads and then writes,
// runs inside `Transaction::immediate(connection)` (persistence/sqlite/sqlite.hpp): "BEGIN
// IMMEDIATE" takes SQLite's write lock at once, so writers are serialised by SQLite and
// a second writer waits up to the 5000 ms busy timeout; the scope rolls back on any path
// that ends without a successful commit. A single-statement write needs no transaction.
//
// Account and administrator-credential writes also take the authentication revision
// clock (`begin_auth_revision`) before they open their connection and hold the guard
// until their transaction has ended.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/connection_lease.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

class AuthRevisionGuard;

// The in-process counter behind administrator and account revisions. The value is even
// whenever nobody holds the clock; each holder gets the next odd number and advances the
// value by 2, so the k-th revision handed out is 2k - 1. Lives in memory only.
// Thread-safe.
class AuthRevisionClock {
public:
  // The clock of a fresh process starts at 0.
  explicit AuthRevisionClock(std::uint64_t value = 0) noexcept : value_(value) {}
  AuthRevisionClock(const AuthRevisionClock&) = delete;
  AuthRevisionClock& operator=(const AuthRevisionClock&) = delete;

  // The value at rest; waits while a guard is held.
  [[nodiscard]] std::uint64_t value() const;
  // The value now, without waiting: odd while a guard is held (a write is under way),
  // so a check that must not wait for a writer can tell it should try later.
  [[nodiscard]] std::uint64_t current() const noexcept {
    return current_.load(std::memory_order_acquire);
  }

private:
  friend class AuthRevisionGuard;
  friend std::expected<AuthRevisionGuard, AccountStoreError>
  begin_auth_revision(const std::shared_ptr<AuthRevisionClock>& clock);

  mutable std::mutex mutex_;
  std::uint64_t value_;
  std::atomic<std::uint64_t> current_{value_}; // value_, or the holder's odd revision
};

// Holds the clock, and with it the odd `revision()`, until dropped. Dropping it (also
// when the holder fails or unwinds through an exception) stores revision + 1 and
// releases the clock. Move-only. It wraps a std::mutex: it must be dropped on the
// thread that took it, so never hold one across a suspension point that may resume on
// another thread.
class AuthRevisionGuard {
public:
  AuthRevisionGuard(AuthRevisionGuard&& other) noexcept = default;
  AuthRevisionGuard& operator=(AuthRevisionGuard&&) = delete;
  AuthRevisionGuard(const AuthRevisionGuard&) = delete;
  AuthRevisionGuard& operator=(const AuthRevisionGuard&) = delete;
  ~AuthRevisionGuard();

  [[nodiscard]] std::uint64_t revision() const noexcept { return revision_; }

private:
  friend std::expected<AuthRevisionGuard, AccountStoreError>
  begin_auth_revision(const std::shared_ptr<AuthRevisionClock>& clock);
  AuthRevisionGuard(std::shared_ptr<AuthRevisionClock> clock, std::unique_lock<std::mutex> lock,
                    std::uint64_t revision) noexcept
      : clock_(std::move(clock)), lock_(std::move(lock)), revision_(revision) {}

  std::shared_ptr<AuthRevisionClock> clock_;
  std::unique_lock<std::mutex> lock_;
  std::uint64_t revision_;
};

// Waits for the clock, then hands out the next odd revision. Fails with
// `AuthRevisionClockExhausted` (leaving the value unchanged) when the next number would
// be even or 2^64 - 1.
[[nodiscard]] std::expected<AuthRevisionGuard, AccountStoreError>
begin_auth_revision(const std::shared_ptr<AuthRevisionClock>& clock);

// Result of "PRAGMA wal_checkpoint(TRUNCATE)".
struct WalCheckpoint {
  bool busy = false;             // another connection kept the checkpoint from completing
  std::int64_t log = 0;          // frames in the write-ahead log
  std::int64_t checkpointed = 0; // frames moved into the database file

  friend bool operator==(const WalCheckpoint&, const WalCheckpoint&) = default;
};

class Database {
public:
  // Builds a handle with a fresh clock at 0, opens one connection (which creates a
  // missing file) and migrates the schema to the version this build expects. Errors:
  // those of open_connection and of the migration run.
  [[nodiscard]] static std::expected<Database, AccountStoreError>
  open(const std::filesystem::path& path);

  // A handle over `path` with a fresh clock at 0, without touching the file: for code
  // that must inspect a file as it is (a staged restore) rather than migrate it.
  [[nodiscard]] static Database without_migration(const std::filesystem::path& path);

  // A configured connection, owned by the caller and closed when dropped: flags
  // read-write | create | URI names | no per-connection mutex (0x8046), busy timeout
  // 5000 ms, foreign keys ON, journal_mode WAL (read back; anything but "wal" in any
  // letter case is PragmaMismatch), synchronous NORMAL (read back; anything but 1 is
  // PragmaMismatch). Any SQLite failure is Storage; a partly set-up connection is
  // closed before returning an error.
  [[nodiscard]] std::expected<Connection, AccountStoreError> open_connection() const;
  // An idle connection of the handle's cache, or else a new one from open_connection
  // (with its errors); it returns to the cache when the lease is dropped.
  [[nodiscard]] std::expected<ConnectionLease, AccountStoreError> lease_connection() const;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return shared_->path; }
  // Shared by every copy of this handle.
  [[nodiscard]] const std::shared_ptr<AuthRevisionClock>& auth_revision_clock() const noexcept {
    return shared_->auth_revision_clock;
  }

private:
  // What every copy of one handle shares.
  struct Shared {
    std::filesystem::path path;
    std::shared_ptr<AuthRevisionClock> auth_revision_clock;
    std::shared_ptr<ConnectionCache> connection_cache;
  };

  explicit Database(std::filesystem::path path)
      : shared_(std::make_shared<const Shared>(Shared{std::move(path),
                                                      std::make_shared<AuthRevisionClock>(),
                                                      std::make_shared<ConnectionCache>()})) {}

  std::shared_ptr<const Shared> shared_;
};

// Checkpoints and truncates the write-ahead log on a fresh connection.
[[nodiscard]] std::expected<WalCheckpoint, AccountStoreError> checkpoint_wal(const Database& db);

// The checkpoint taken at exit, restart and reboot: never fails. A busy checkpoint writes
// "KESTRUM_MAIN_CHECKPOINT_DEGRADED stage={stage} busy=1 log={log} checkpointed={n}", a
// failed one "KESTRUM_MAIN_CHECKPOINT_DEGRADED stage={stage} error={description}".
void checkpoint_main_database(const Database& db, std::string_view stage);

// Ok when both `PRAGMA user_version` and the newest `schema_migrations` row are the
// target version; InvalidSchema otherwise (an empty ledger too); Storage when the
// ledger cannot be read.
[[nodiscard]] std::expected<void, AccountStoreError> probe_main_schema(const Database& db);

// Ok when `user_state` has the columns `user_id` and `generic_wallop_preference`;
// Storage otherwise (the statement is prepared, never run).
[[nodiscard]] std::expected<void, AccountStoreError> probe_user_state_schema(const Database& db);

// ---- Connection set-up shared with the backup-feature database -------------------------

// The open flags of every main and backup database connection: READWRITE | CREATE |
// URI | NOMUTEX.
inline constexpr int kConnectionOpenFlags = 0x8046;
inline constexpr int kConnectionBusyTimeoutMs = 5000;

// The journal-mode read-back rule: exactly "wal", ASCII letter case ignored.
[[nodiscard]] bool is_wal_journal_mode(std::string_view mode) noexcept;
// The read-back checks of open_connection, as PragmaMismatch errors.
[[nodiscard]] std::expected<void, AccountStoreError>
check_journal_mode_read_back(std::string_view actual);
[[nodiscard]] std::expected<void, AccountStoreError>
check_synchronous_read_back(std::int64_t actual);

// The journal mode read back was not WAL; `actual` is the text SQLite reported.
struct JournalModeRefused {
  std::string actual;
};
using WalConnectionFailure = std::variant<SqliteError, JournalModeRefused>;

// The steps every main and backup database connection shares: open with
// kConnectionOpenFlags, busy timeout, foreign keys ON, journal_mode WAL read back,
// synchronous NORMAL set (not read back). On failure nothing stays open.
[[nodiscard]] std::expected<Connection, WalConnectionFailure>
open_wal_connection(const std::filesystem::path& path);

} // namespace kestrum
