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
// (still inside a transaction, or a statement of it was not finalized: a holder that
// stopped midway) or the cache already keeps `kIdleConnectionLimit` idle connections;
// then the connection is closed. A leased connection has exactly the set-up of
// `Database::open_connection`, and leased work must not change it (no PRAGMA, no
// temporary objects, no attached files), so a reused connection behaves as a fresh one:
// each of its transactions reads the latest committed state, and a schema changed by
// another connection is re-read by SQLite itself.
//
// Idle connections hold no lock and no read snapshot, so they never keep a writer or a
// checkpoint waiting. The cache is shared by every copy of a Database handle and closes
// its idle connections when the last copy goes. Thread-safe.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "persistence/sqlite.hpp"

namespace kestrum {

// The most idle connections one database keeps open for reuse.
inline constexpr std::size_t kIdleConnectionLimit = 8;

class ConnectionCache {
public:
  explicit ConnectionCache(std::size_t idle_limit = kIdleConnectionLimit) noexcept
      : idle_limit_(idle_limit) {}
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  // The most recently returned idle connection, or none.
  [[nodiscard]] std::optional<Connection> take();
  // Keeps `connection` for reuse when it is reusable and there is room; closes it
  // otherwise (outside the cache's lock).
  void give_back(Connection connection);
  [[nodiscard]] std::size_t idle_count() const;

private:
  mutable std::mutex mutex_;
  std::vector<Connection> idle_;
  const std::size_t idle_limit_;
};

// True when `connection` can serve another holder as it is: not inside a transaction
// and without a live statement.
[[nodiscard]] bool is_reusable_connection(const Connection& connection) noexcept;

// One leased connection; gives it back to its cache when dropped. Move-only. Statements
// prepared on it must be dropped before the lease.
class ConnectionLease {
public:
  ConnectionLease(std::shared_ptr<ConnectionCache> cache, Connection connection) noexcept
      : cache_(std::move(cache)), connection_(std::move(connection)) {}
  ConnectionLease(ConnectionLease&& other) noexcept
      : cache_(std::move(other.cache_)), connection_(std::move(other.connection_)) {
    other.connection_.reset();
  }
  ConnectionLease& operator=(ConnectionLease&&) = delete;
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  ~ConnectionLease();

  [[nodiscard]] Connection& connection() noexcept { return *connection_; }
  [[nodiscard]] Connection& operator*() noexcept { return *connection_; }
  [[nodiscard]] Connection* operator->() noexcept { return &*connection_; }

private:
  std::shared_ptr<ConnectionCache> cache_;
  std::optional<Connection> connection_; // none once moved from
};

} // namespace kestrum
