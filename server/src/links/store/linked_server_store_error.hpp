#pragma once

// LinkedServerStoreError: the error of the stored server-link configuration (the
// `linked_servers` rows and the link settings row).
//
// A struct with a `kind`; only Storage carries a field:
//   Storage            `storage`: opening the connection, preparing or running a
//                      statement failed (a CHECK constraint the new values break
//                      included). AccountStoreError and SqliteError convert to it
//                      implicitly, so `return std::unexpected(error);` works.
//   InvalidInput       a value given by the caller is out of range.
//   InvalidStored      a stored value breaks the rules of its column, or the settings
//                      row is missing.
//   AlreadyExists      the linked server is configured already.
//   NotFound           the linked server is not configured.
//   RegisteredAsGuild  the host is configured as a guild peer.
// The display texts are fixed English sentences and never show the wrapped error.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

struct LinkedServerStoreError {
  enum class Kind : std::uint8_t {
    Storage,
    InvalidInput,
    InvalidStored,
    AlreadyExists,
    NotFound,
    RegisteredAsGuild,
  };

  Kind kind = Kind::Storage;
  AccountStoreError storage; // Storage

  LinkedServerStoreError() = default;
  LinkedServerStoreError(AccountStoreError error) // NOLINT(google-explicit-constructor)
      : kind(Kind::Storage), storage(std::move(error)) {}
  LinkedServerStoreError(SqliteError error) // NOLINT(google-explicit-constructor)
      : kind(Kind::Storage), storage(std::move(error)) {}

  // A kind without fields; throws std::logic_error for Storage.
  [[nodiscard]] static LinkedServerStoreError of(Kind kind);

  friend bool operator==(const LinkedServerStoreError&, const LinkedServerStoreError&) = default;
};

// A store operation's refusal of `kind`, or its failure on the database, as it returns it.
[[nodiscard]] inline std::unexpected<LinkedServerStoreError>
linked_store_failure(LinkedServerStoreError::Kind kind) {
  return std::unexpected(LinkedServerStoreError::of(kind));
}
[[nodiscard]] inline std::unexpected<LinkedServerStoreError>
linked_store_failure(AccountStoreError error) {
  return std::unexpected(LinkedServerStoreError(std::move(error)));
}

// "linked-server storage failed", "linked-server settings are invalid", "stored
// linked-server settings are invalid", "linked server already exists", "linked server
// does not exist", "the server is registered as a guild peer".
[[nodiscard]] std::string error_text(const LinkedServerStoreError& error);
// The kind name, with the wrapped error for Storage, e.g. `Storage(Storage(NoRows))`.
[[nodiscard]] std::string error_debug(const LinkedServerStoreError& error);

} // namespace kestrum
