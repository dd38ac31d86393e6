#pragma once

// Reused connections for the short, frequent store operations of the login path.
//
// Opening a connection to the main database costs far more than the lookups a login
// makes: SQLite reads and parses the whole schema on the first statement of every new
// connection, and closing the last open connection tears down the write-ahead log's
// shared index, which the next opener must rebuild. Every login runs several lookups,
// so those operations lease a connection from a small cache of idle ones
// (`Database::lease_connection`) instead of opening one each.
//
// A lease owns its connection, for use on one thread, while it lives. Dropping it hands
// the connection back to the cache, unless the connection cannot be reused as it is
// (still inside a transaction, or a statement of it still running or not finalized: a
// holder that stopped midway) or the cache already keeps `kIdleConnectionLimit` idle
// connections; then the connection is closed.
//
// Each connection keeps the statements prepared through `ConnectionLease::prepare` in
// its own StatementCache (statement_cache.hpp), across leases: compiling a statement
// costs more than running the short lookups of a login or a join, and every login and
// join runs the same few texts. Kept statements are reset, so they hold no lock and no
// read snapshot; SQLite prepares one again by itself when another connection changed
// the schema. A leased connection has exactly the set-up of
// `Database::open_connection`, and leased work must not change it (no PRAGMA, no
// temporary objects, no attached files), so a reused connection behaves as a fresh one:
// each of its transactions reads the latest committed state, and a schema changed by
// another connection is re-read by SQLite itself.
//
// Idle connections hold no lock and no read snapshot, so they never keep a writer or a
// checkpoint waiting. The cache is shared by every copy of a Database handle and closes
// its idle connections when the last copy goes. Thread-safe.

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/sqlite/sqlite.hpp"
#include "persistence/sqlite/statement_cache.hpp"

namespace kestrum {

// The most idle connections one database keeps open for reuse.
inline constexpr std::size_t kIdleConnectionLimit = 8;

// A connection of the cache with the statements kept prepared on it. Held by pointer, so
// that a statement lent out of `statements` stays valid while its lease moves.
struct PooledConnection {
  explicit PooledConnection(Connection opened) noexcept : connection(std::move(opened)) {}

  Connection connection;
  StatementCache statements; // after the connection: finalised before it closes
};

class ConnectionCache {
public:
  explicit ConnectionCache(std::size_t idle_limit = kIdleConnectionLimit) noexcept
      : idle_limit_(idle_limit) {}
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  // The most recently returned idle connection, or none.
  [[nodiscard]] std::unique_ptr<PooledConnection> take();
  // Keeps `pooled` for reuse when it is reusable and there is room; closes it otherwise
  // (outside the cache's lock).
  void give_back(std::unique_ptr<PooledConnection> pooled);
  [[nodiscard]] std::size_t idle_count() const;

private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<PooledConnection>> idle_;
  const std::size_t idle_limit_;
};

// True when `connection` can serve another holder as it is: not inside a transaction,
// no statement of it running, and no statement alive but the `kept` ones of its cache
// (a holder that kept one of its own is still using the connection).
[[nodiscard]] bool is_reusable_connection(const Connection& connection,
                                          std::size_t kept = 0) noexcept;

// One leased connection; gives it back to its cache when dropped. Move-only. Statements
// prepared on it, through `prepare` or the connection itself, must be dropped before
// the lease.
class ConnectionLease {
public:
  ConnectionLease(std::shared_ptr<ConnectionCache> cache,
                  std::unique_ptr<PooledConnection> pooled) noexcept
      : cache_(std::move(cache)), pooled_(std::move(pooled)) {}
  ConnectionLease(ConnectionLease&& other) noexcept = default;
  ConnectionLease& operator=(ConnectionLease&&) = delete;
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  ~ConnectionLease();

  [[nodiscard]] Connection& connection() noexcept { return pooled_->connection; }
  [[nodiscard]] Connection& operator*() noexcept { return pooled_->connection; }
  [[nodiscard]] Connection* operator->() noexcept { return &pooled_->connection; }

  // `sql` (one statement) from the connection's statement cache, prepared on first use;
  // `lease->prepare` prepares a statement of the caller's own instead.
  [[nodiscard]] std::expected<CachedStatement, SqliteError> prepare(std::string_view sql) {
    return pooled_->statements.prepare(pooled_->connection, sql);
  }

private:
  std::shared_ptr<ConnectionCache> cache_;
  std::unique_ptr<PooledConnection> pooled_; // none once moved from
};

// A read transaction on a leased connection, for a run of reads that belong together:
// they see one snapshot and take the database's read lock once, where each statement
// outside a transaction begins and ends a read of its own (in WAL mode two lock calls on
// the log's shared index each). BEGIN and COMMIT come from the connection's statement
// cache. A BEGIN that fails leaves the reads to run each on its own, as without it; a
// COMMIT that fails leaves the connection inside the transaction, so that the lease
// closes it instead of handing it back. Ends when dropped; the lease must outlive it.
class LeasedReadTransaction {
public:
  explicit LeasedReadTransaction(ConnectionLease& lease) : lease_(&lease) { begin(); }
  LeasedReadTransaction(const LeasedReadTransaction&) = delete;
  LeasedReadTransaction& operator=(const LeasedReadTransaction&) = delete;
  ~LeasedReadTransaction() { end(); }

  // Opens the transaction again after `end` (nothing while it is open), for reads that
  // follow a write of the same run.
  void begin();
  // Commits, so that a write can take its own transaction; nothing when not open.
  void end() noexcept;

private:
  ConnectionLease* lease_;
  bool open_ = false;
};

// What a read that runs both on a plain connection and on a lease takes from its source:
// the statement it lent (the connection's own, or one the lease keeps prepared) and the
// connection under it.
inline Statement& statement_of(Statement& statement) noexcept { return statement; }
inline Statement& statement_of(CachedStatement& statement) noexcept { return *statement; }
inline Connection& connection_of(Connection& connection) noexcept { return connection; }
inline Connection& connection_of(ConnectionLease& lease) noexcept { return *lease; }

// query_int64, execute and execute_counted (sqlite.hpp) through the lease's statement cache.
template <class... Params>
[[nodiscard]] std::expected<CachedStatement, SqliteError>
prepare_bound(ConnectionLease& lease, std::string_view sql, const Params&... params) {
  auto statement = lease.prepare(sql);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto bound = (*statement)->bind_all(params...); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return std::move(*statement);
}

template <class... Params>
[[nodiscard]] std::expected<std::int64_t, SqliteError>
query_int64(ConnectionLease& lease, std::string_view sql, const Params&... params) {
  auto statement = prepare_bound(lease, sql, params...);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto row = (*statement)->step_row(); !row) {
    return std::unexpected(std::move(row.error()));
  }
  return (*statement)->read_int64(0);
}

template <class... Params>
[[nodiscard]] std::expected<void, SqliteError>
execute(ConnectionLease& lease, std::string_view sql, const Params&... params) {
  auto statement = prepare_bound(lease, sql, params...);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  return (*statement)->run();
}

template <class... Params>
[[nodiscard]] std::expected<std::int64_t, SqliteError>
execute_counted(ConnectionLease& lease, std::string_view sql, const Params&... params) {
  if (auto ran = execute(lease, sql, params...); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  return lease->changes();
}

} // namespace kestrum
