/*
 * Decides whether a dropped lease's connection is kept for reuse or closed, and brackets runs of
 * reads with BEGIN and COMMIT. A lease passes its connection to the cache, which inspects it first
 * and looks for room second. The mutex guards only the idle list, so inspecting a connection holds
 * up no other thread.
 */
#include "persistence/sqlite/connection_lease.hpp"

#include <utility>

#include <sqlite3.h>

namespace kestrum {

bool is_reusable_connection(const Connection& connection, std::size_t kept) noexcept {
  sqlite3* native = connection.native_handle();
  if (native == nullptr || connection.in_transaction()) {
    return false;
  }
  std::size_t alive = 0;
  for (sqlite3_stmt* statement = sqlite3_next_stmt(native, nullptr); statement != nullptr;
       statement = sqlite3_next_stmt(native, statement)) {
    // With `kept` at 2, a third live statement ends the walk at once, and a total below 2 fails
    // the final comparison.
    if (sqlite3_stmt_busy(statement) != 0 || ++alive > kept) {
      return false;
    }
  }
  return alive == kept;
}

std::unique_ptr<PooledConnection> ConnectionCache::take() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) {
    return nullptr;
  }
  std::unique_ptr<PooledConnection> pooled = std::move(idle_.back());
  idle_.pop_back();
  return pooled;
}

void ConnectionCache::give_back(std::unique_ptr<PooledConnection> pooled) {
  if (!pooled || !is_reusable_connection(pooled->connection, pooled->statements.size())) {
    return; // closed here, by the parameter's destructor
  }
  std::lock_guard lock(mutex_);
  if (idle_.size() < idle_limit_) {
    idle_.push_back(std::move(pooled));
    return;
  }
  // Over the limit: the parameter closes the connection once the lock is released.
}

std::size_t ConnectionCache::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void LeasedReadTransaction::begin() {
  if (!open_) {
    open_ = execute(*lease_, "BEGIN").has_value();
  }
}

void LeasedReadTransaction::end() noexcept {
  if (open_) {
    // Cleared before the COMMIT, so a failed one is not sent again by the destructor.
    open_ = false;
    (void)execute(*lease_, "COMMIT");
  }
}

ConnectionLease::~ConnectionLease() {
  if (pooled_ && cache_) {
    cache_->give_back(std::move(pooled_));
  }
}

} // namespace kestrum
