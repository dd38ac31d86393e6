#pragma once

// The generated-password settings: one row of "generated_password_settings" holding the
// on/off switch and the 32-byte secret generated passwords are derived from, sealed with
// the application secret (never stored in the clear). How a password is derived belongs
// to the callers (the administration API and the action that issues one).
//
// A new database has no row: the switch then reads as on and the row as absent. The
// first load, replacement or switch change creates it in one "BEGIN IMMEDIATE"
// transaction with a random secret and the switch on, so two first uses create one row.
// The row is never deleted. Every operation opens its own connection and blocks; the
// secret bytes handed out are the caller's to wipe. Thread-safe.

#include <expected>
#include <string>
#include <string_view>

#include "persistence/database/database.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

inline constexpr std::size_t kGeneratedPasswordSecretBytes = 32;

// The 32 secret bytes, creating the row with a random secret when there is none.
// Errors: InvalidCiphertext (the stored secret does not open), InvalidStoredSecret (it
// opens to another length than 32 bytes; the row stays), Encryption (no random bytes),
// those of get_or_create_application_secret, Storage (rolled back: no row without a
// valid sealed secret is ever left).
[[nodiscard]] std::expected<SecretBytes, AccountStoreError>
load_or_create_generated_password_secret(const Database& db);

// Replaces the secret. InvalidStoredSecret, with nothing changed, unless `secret` is 32
// bytes; else the errors of load_or_create_generated_password_secret and Storage.
[[nodiscard]] std::expected<void, AccountStoreError>
replace_generated_password_secret(const Database& db, std::string_view secret);

// Whether the row exists.
[[nodiscard]] std::expected<bool, AccountStoreError>
generated_password_settings_exist(const Database& db);

// The switch; true when there is no row.
[[nodiscard]] std::expected<bool, AccountStoreError>
read_generated_password_enabled(const Database& db);

// Sets the switch, creating the row first when there is none.
[[nodiscard]] std::expected<void, AccountStoreError>
set_generated_password_enabled(const Database& db, bool enabled);

} // namespace kestrum
