#pragma once

// Write transactions on a fresh connection of the main store, for the store operations
// that change more than one row. Both open their own connection and block: run them on
// the blocking-work pool.

#include <type_traits>
#include <utility>

#include "persistence/account_store_error.hpp"
#include "persistence/database.hpp"
#include "persistence/sqlite.hpp"

namespace kestrum {

// Opens a connection, runs "BEGIN IMMEDIATE", hands the connection to `body` and
// commits when `body` succeeds. Any failure rolls back (the Transaction scope does that)
// and is returned. `body` answers std::expected<T, AccountStoreError>.
template <class Body>
auto in_write_transaction(const Database& db, Body&& body)
    -> std::invoke_result_t<Body&, Connection&> {
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto transaction = Transaction::immediate(*connection);
  if (!transaction) {
    return store_failure(std::move(transaction.error()));
  }
  auto result = body(*connection);
  if (!result) {
    return result;
  }
  if (auto committed = transaction->commit(); !committed) {
    return store_failure(std::move(committed.error()));
  }
  return result;
}

// in_write_transaction for an account write: the authentication revision clock is taken
// before the connection opens and held until the transaction has ended.
template <class Body>
auto in_auth_write_transaction(const Database& db, Body&& body)
    -> std::invoke_result_t<Body&, Connection&> {
  auto clock = begin_auth_revision(db.auth_revision_clock());
  if (!clock) {
    return std::unexpected(std::move(clock.error()));
  }
  return in_write_transaction(db, std::forward<Body>(body));
}

} // namespace kestrum
