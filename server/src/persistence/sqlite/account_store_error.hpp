#pragma once

// AccountStoreError: the error of every operation on the main database.
//
// A struct with a `kind` plus the fields of the kinds that carry any:
//   Storage               `storage`: the SQLite layer's error. Every SQLite failure met by
//                         a store operation is this kind; a SqliteError converts to it
//                         implicitly, so `return std::unexpected(sqlite_error);` works in
//                         a function returning std::expected<T, AccountStoreError>.
//   PragmaMismatch        `setting`, `expected` (static texts) and `actual`: a pragma read
//                         back after being set did not hold.
//   UnsupportedMigration  `version`: the database was written by a newer program.
//   ImportTargetNotEmpty  `users`: the number of user rows already present.
// Every other kind carries nothing; build it with `AccountStoreError::of(kind)`, or return
// it at once with `store_failure(kind)`.
//
// The display text (`error_text`) is a fixed English sentence and never includes the
// SQLite message; that goes only into diagnostic lines, through `describe_store_error`.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

struct AccountStoreError {
  enum class Kind : std::uint8_t {
    Storage,
    InvalidAccountInput,
    InvalidPassword,
    PasswordHash,
    InvalidStoredAccount,
    InvalidWallopPreference,
    InvalidSchema,
    PragmaMismatch,
    UnsupportedMigration,
    AccountNotFound,
    BanAlreadyExists,
    InvalidStoredSecret,
    Encryption,
    InvalidCiphertext,
    SyncDeadlineExceeded,
    AuthRevisionClockExhausted,
    PointInitialization,
    ImportTargetNotEmpty,
  };

  Kind kind = Kind::Storage;
  SqliteError storage;       // Storage
  std::string_view setting;  // PragmaMismatch; points at static text
  std::string_view expected; // PragmaMismatch; points at static text
  std::string actual;        // PragmaMismatch
  std::int64_t version = 0;  // UnsupportedMigration
  std::int64_t users = 0;    // ImportTargetNotEmpty

  AccountStoreError() = default;
  // Storage wrapping `error`.
  AccountStoreError(SqliteError error) // NOLINT(google-explicit-constructor): see above
      : kind(Kind::Storage), storage(std::move(error)) {}

  // A kind without fields; throws std::logic_error for the four kinds that have some.
  [[nodiscard]] static AccountStoreError of(Kind kind);
  // InvalidSchema: the database does not have the tables, columns or rows the store relies on.
  [[nodiscard]] static AccountStoreError invalid_schema();
  [[nodiscard]] static AccountStoreError
  pragma_mismatch(std::string_view setting, std::string_view expected, std::string actual);
  [[nodiscard]] static AccountStoreError unsupported_migration(std::int64_t version);
  [[nodiscard]] static AccountStoreError import_target_not_empty(std::int64_t users);

  friend bool operator==(const AccountStoreError&, const AccountStoreError&) = default;
};

// The failure a store operation returns: a kind without fields (as `of` builds it), or
// Storage wrapping a SQLite error. It converts to any std::expected<T, AccountStoreError>.
[[nodiscard]] std::unexpected<AccountStoreError> store_failure(AccountStoreError::Kind kind);
[[nodiscard]] std::unexpected<AccountStoreError> store_failure(SqliteError error);

// The fixed display text, e.g. "persistent storage failed" or
// "database PRAGMA journal_mode mismatch: expected wal, actual delete".
[[nodiscard]] std::string error_text(const AccountStoreError& error);
// Debug form: the kind name followed by the wrapped error or the named fields, e.g.
// `Storage(NoRows)`, `PragmaMismatch { setting: "synchronous", expected: "1", actual: "2" }`,
// `UnsupportedMigration(70)`, `ImportTargetNotEmpty { users: 3 }`, `InvalidSchema`.
[[nodiscard]] std::string error_debug(const AccountStoreError& error);

// The text for `error=` fields of diagnostic lines: the display text, except that
// Storage shows the SQLite layer's error: "{message} (code {code})" for a failure SQLite
// reported (its extended result code; its message, or its description of the code when
// it gave none), or the layer's own description (wrong column type, no rows, ...).
[[nodiscard]] std::string describe_store_error(const AccountStoreError& error);

} // namespace kestrum
