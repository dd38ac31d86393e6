#pragma once

// PointError: the error of every points operation.
//
// A struct with a `kind` plus the fields of the two kinds that carry one:
//   Persistence  `persistence`: the main store's error met while opening a connection.
//   Storage      `storage`: the SQLite layer's error of a statement.
// Every other kind carries nothing; build it with `PointError::of(kind)`. The display
// texts (`error_text`) are fixed English sentences and never include the wrapped error.

#include <cstdint>
#include <string>

#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

struct PointError {
  enum class Kind : std::uint8_t {
    Persistence,
    Storage,
    InvalidSettings,
    RevisionConflict,
    AccountNotFound,
    AccountInactive,
    NegativeBalance,
    InsufficientBalance,
    NegativeAmount,
    ArithmeticOverflow,
    DatabaseBusy,
    InvalidStoredBalance,
    OwnerUnavailable,
  };

  Kind kind = Kind::Storage;
  AccountStoreError persistence; // Persistence
  SqliteError storage;           // Storage

  PointError() = default;
  // Storage wrapping `error`, so `return std::unexpected(sqlite_error);` works.
  PointError(SqliteError error) // NOLINT(google-explicit-constructor)
      : kind(Kind::Storage), storage(std::move(error)) {}

  // A kind without fields; throws std::logic_error for Persistence and Storage.
  [[nodiscard]] static PointError of(Kind kind);
  [[nodiscard]] static PointError from_persistence(AccountStoreError error);

  friend bool operator==(const PointError&, const PointError&) = default;
};

// "point storage is unavailable", "point database operation failed", ...
[[nodiscard]] std::string error_text(const PointError& error);
// The kind name, with the wrapped error for Persistence and Storage, e.g.
// `Storage(NoRows)` or `InvalidSettings`.
[[nodiscard]] std::string error_debug(const PointError& error);

} // namespace kestrum
