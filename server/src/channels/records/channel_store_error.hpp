#pragma once

// ChannelStoreError: the error of the registered channel definition and its name rules,
// the registered channel store and the channel runtime policy store.
//
// A struct with a `kind`; two kinds carry the error they wrap:
//   Persistence           `persistence`: opening the database connection failed.
//   Storage               `storage`: a statement, transaction or row read failed (a
//                         column of the wrong SQLite type included). A SqliteError
//                         converts to it implicitly, so `return std::unexpected(error);`
//                         works for the SQLite layer's failures.
//   InvalidChannel        a name, operator, voice or ban given by the caller is not
//                         acceptable.
//   InvalidStoredChannel  the stored rows break a rule, or a named channel is not stored.
//   DuplicateChannel      a full replacement list holds two channels with one key, or a
//                         name that breaks the channel-name rule.
//   TooManyChannels       the registered channel limit (1023) would be passed.
//   RevisionConflict      the caller's revision is not the stored one: another change
//                         came first, and nothing was changed.
//   RevisionOverflow      the next revision would not fit.
//   InvalidChannelPolicy  the stored or given channel runtime policy breaks its ranges.
// Build a kind without fields with `ChannelStoreError::of(kind)` or `channel_store_failure`.
// The display texts are fixed English sentences and never show the wrapped error.

#include <cstdint>
#include <expected>
#include <string>

#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

struct ChannelStoreError {
  enum class Kind : std::uint8_t {
    Persistence = 0,
    Storage = 1,
    InvalidChannel = 2,
    InvalidStoredChannel = 3,
    DuplicateChannel = 4,
    TooManyChannels = 5,
    RevisionConflict = 6,
    RevisionOverflow = 7,
    InvalidChannelPolicy = 8,
  };

  Kind kind = Kind::Storage;
  AccountStoreError persistence; // Persistence
  SqliteError storage;           // Storage

  ChannelStoreError() = default;
  // Storage wrapping `error`.
  ChannelStoreError(SqliteError error) // NOLINT(google-explicit-constructor): see above
      : kind(Kind::Storage), storage(std::move(error)) {}

  // Persistence wrapping the error of Database::open_connection.
  [[nodiscard]] static ChannelStoreError open_failed(AccountStoreError error);
  // A kind without fields; throws std::logic_error for Persistence and Storage.
  [[nodiscard]] static ChannelStoreError of(Kind kind);

  friend bool operator==(const ChannelStoreError&, const ChannelStoreError&) = default;
};

[[nodiscard]] inline std::unexpected<ChannelStoreError>
channel_store_failure(ChannelStoreError::Kind kind) {
  return std::unexpected(ChannelStoreError::of(kind));
}

// "persistent storage failed", "invalid channel", "channel revision conflict", ...
[[nodiscard]] std::string error_text(const ChannelStoreError& error);
// The variant name, with the wrapped error for Persistence and Storage, e.g.
// `Storage(Sqlite { code: 5, message: "database is locked" })` or `RevisionConflict`.
[[nodiscard]] std::string error_debug(const ChannelStoreError& error);

} // namespace kestrum
