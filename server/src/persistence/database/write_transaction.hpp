#pragma once

// Write transactions on a fresh connection of the main store, for the store operations
// that change more than one row. Both open their own connection and block: run them on
// the blocking-work pool.

#include <memory>
#include <type_traits>
#include <utility>

#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// A connection of its own inside "BEGIN IMMEDIATE", for the writes that run and commit
// the transaction themselves. The connection sits on the heap, so the pair can be moved
// while the transaction points at it; the members end in reverse order, so a transaction
// left uncommitted rolls back before its connection closes.
struct ImmediateWrite {
  std::unique_ptr<Connection> connection;
  Transaction transaction;
};

// Opens the connection and begins the transaction: the errors of open_connection, and
// Storage when BEGIN IMMEDIATE fails (after the busy timeout, say).
[[nodiscard]] inline std::expected<ImmediateWrite, AccountStoreError>
begin_immediate_write(const Database& db) {
  auto opened = db.open_connection();
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  auto connection = std::make_unique<Connection>(std::move(*opened));
  auto transaction = Transaction::immediate(*connection);
  if (!transaction) {
    return store_failure(std::move(transaction.error()));
  }
  return ImmediateWrite{std::move(connection), std::move(*transaction)};
}

// Opens a connection, runs "BEGIN IMMEDIATE", hands the connection to `body` and
// commits when `body` succeeds. Any failure rolls back (the Transaction scope does that)
// and is returned. `body` answers std::expected<T, AccountStoreError>.
template <class Body>
auto in_write_transaction(const Database& db, Body&& body)
    -> std::invoke_result_t<Body&, Connection&> {
  auto write = begin_immediate_write(db);
  if (!write) {
    return std::unexpected(std::move(write.error()));
  }
  auto result = body(*write->connection);
  if (!result) {
    return result;
  }
  if (auto committed = write->transaction.commit(); !committed) {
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
