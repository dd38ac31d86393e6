#pragma once

// OpenNapSettingsError: the error of the OpenNap settings operations (reading, creating
// and updating the revisioned settings sections, loading, applying).
//
// A struct with a `kind`; only Persistence carries a field:
//   Persistence             `persistence`: the main store's error (which in turn holds
//                           the SQLite error): a connection, BEGIN, COMMIT or statement
//                           failed. Both AccountStoreError and SqliteError convert to it
//                           implicitly, so `return std::unexpected(error);` works.
//   InvalidSettings         a new settings value breaks a rule, or a document cannot be
//                           encoded.
//   InvalidStoredSettings   the stored sections cannot be trusted (a revision of 0 or
//                           less, sections only partly present, disagreeing revisions,
//                           an unreadable document).
//   SettingsNotInitialized  a section that must exist is absent.
//   RevisionConflict        the expected revision is not the stored one: the write was
//                           prepared against an older state and changed nothing.
//   RevisionOverflow        the next revision cannot be represented.
//   InvalidUpdater          the actor text is empty or holds a control character.
// Build a kind without fields with `OpenNapSettingsError::of(kind)`. The display texts
// are fixed English sentences; Persistence never shows the wrapped error. InvalidSettings
// and InvalidStoredSettings may name what was refused (`refused`, set where the failing
// value is known, settings/refused_setting.hpp), which the display text then ends with:
// `invalid OpenNap settings: "maxSessions":0`.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

struct OpenNapSettingsError {
  enum class Kind : std::uint8_t {
    Persistence,
    InvalidSettings,
    InvalidStoredSettings,
    SettingsNotInitialized,
    RevisionConflict,
    RevisionOverflow,
    InvalidUpdater,
  };

  Kind kind = Kind::Persistence;
  AccountStoreError persistence; // Persistence
  // InvalidSettings, InvalidStoredSettings: the stored key and value refused, as the
  // document writes them; empty where no single value is known.
  std::string refused;

  OpenNapSettingsError() = default;
  OpenNapSettingsError(AccountStoreError error) // NOLINT(google-explicit-constructor)
      : kind(Kind::Persistence), persistence(std::move(error)) {}
  OpenNapSettingsError(SqliteError error) // NOLINT(google-explicit-constructor)
      : kind(Kind::Persistence), persistence(std::move(error)) {}

  // A kind without fields; throws std::logic_error for Persistence.
  [[nodiscard]] static OpenNapSettingsError of(Kind kind);

  friend bool operator==(const OpenNapSettingsError&, const OpenNapSettingsError&) = default;
};

// The failed result of a settings operation: `return settings_failure(Kind::RevisionConflict);`
// for a kind without fields (so never Persistence), `return invalid_settings();` when a new
// settings value breaks a rule.
[[nodiscard]] inline std::unexpected<OpenNapSettingsError>
settings_failure(OpenNapSettingsError::Kind kind) {
  return std::unexpected(OpenNapSettingsError::of(kind));
}
[[nodiscard]] inline std::unexpected<OpenNapSettingsError> invalid_settings() {
  return settings_failure(OpenNapSettingsError::Kind::InvalidSettings);
}

// "persistent storage failed", "OpenNap settings revision conflict", ..., followed by
// ": " and `refused` when that is set.
[[nodiscard]] std::string error_text(const OpenNapSettingsError& error);
// The kind name, with the wrapped error for Persistence, e.g. `Persistence(Storage(NoRows))`
// or `RevisionConflict`.
[[nodiscard]] std::string error_debug(const OpenNapSettingsError& error);

} // namespace kestrum
