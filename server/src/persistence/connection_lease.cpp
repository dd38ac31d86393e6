/*
 * Hands out idle connections and takes them back when a lease ends; the mutex guards only the idle
 * list.
 */
#include "persistence/connection_lease.hpp"

#include <utility>

#include <sqlite3.h>

namespace kestrum {

bool is_reusable_connection(const Connection& connection) noexcept {
  sqlite3* native = connection.native_handle();
  // Asking for the statement after null returns the first one still prepared, so null means none
  // is left.
  return native != nullptr && !connection.in_transaction() &&
         sqlite3_next_stmt(native, nullptr) == nullptr;
}

std::optional<Connection> ConnectionCache::take() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) {
    return std::nullopt;
  }
  // Taking from the back reuses the most recently returned connection first.
  std::optional<Connection> connection(std::move(idle_.back()));
  idle_.pop_back();
  return connection;
}

void ConnectionCache::give_back(Connection connection) {
  if (!is_reusable_connection(connection)) {
    return; // closed here, by the parameter's destructor
  }
  std::lock_guard lock(mutex_);
  if (idle_.size() < idle_limit_) {
    idle_.push_back(std::move(connection));
    return;
  }
  // Over the limit: the parameter closes the connection once the lock is released.
}

std::size_t ConnectionCache::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

ConnectionLease::~ConnectionLease() {
  // A moved-from lease holds no connection, so each connection is given back once.
  if (connection_ && cache_) {
    cache_->give_back(std::move(*connection_));
  }
}

} // namespace kestrum
