#pragma once

// The administrator credential and the administration access policy.
//
// The administration web application listens on the loopback address only, on the
// local network, or on any address, and asks for a password only once one is set. Two
// stored facts decide this:
//   - the single row of `admin_access_policy`: the exposure word and whether a password
//     is configured (created by the migrations, only updated here);
//   - the "admin_credentials" section of `app_settings`: a StoredAdminCredential
//     document {"username": ..., "passwordHash": ...} whose hash is a PHC text from
//     hash_password. The plain password is never stored.
// Writers keep both consistent in one BEGIN IMMEDIATE transaction together with an
// "admin.access.update" audit row (target "admin-access"). A damaged credential never
// blocks start-up: it is reported once per load and treated as absent, which turns a
// password-protected policy into loopback without a password for the running server.
//
// This is the one implementation of the administrator credential; the start-up's
// access decision (`has_admin_credential`), the sign-in check
// (`verify_admin_credentials` / `verify_admin_credential`), the settings save
// (`save_admin_access_policy`) and the command line's `reset-admin-password`
// (`reset_admin_credentials`) are the functions below.
//
// Every function blocks (database access, and Argon2 in authenticate); asynchronous
// callers run them on the blocking-work pool. Results are owned copies.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "documents/admin_api/admin_api_words.hpp"
#include "json/json_document.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

[[nodiscard]] std::string_view admin_exposure_word(AdminExposure exposure) noexcept;
// Exactly "loopback", "lan" or "external" (case-sensitive); none for anything else.
[[nodiscard]] std::optional<AdminExposure> parse_admin_exposure(std::string_view word) noexcept;

struct AdminAccessPolicy {
  bool password_configured = false;
  AdminExposure exposure = AdminExposure::Loopback;

  friend bool operator==(const AdminAccessPolicy&, const AdminAccessPolicy&) = default;
};

// The document of the "admin_credentials" section. Reading rejects unknown keys and
// requires both; writing gives {"username":...,"passwordHash":...} in that order.
struct StoredAdminCredential {
  std::string username;
  std::string password_hash; // PHC text

  friend bool operator==(const StoredAdminCredential&, const StoredAdminCredential&) = default;
  static const JsonDocumentType<StoredAdminCredential>& json_type();
};

// What the running server applies: `effective` differs from `stored` only when
// `downgraded`, and is then always loopback without a password.
struct AdminAccessResolution {
  AdminAccessPolicy stored;
  AdminAccessPolicy effective;
  bool downgraded = false;

  friend bool operator==(const AdminAccessResolution&, const AdminAccessResolution&) = default;
};

// The stored policy. A missing row is `Storage`; an exposure word other than the three
// or a flag other than 0 or 1 is `InvalidSchema`.
[[nodiscard]] std::expected<AdminAccessPolicy, AccountStoreError>
load_admin_access_policy(const Database& db);

// The stored credential, or none when there is none or it is unusable: JSON that does
// not read as StoredAdminCredential, a user name that the two-byte user-name rule
// refuses, or a hash that is not a PHC string. An unusable one writes
// "KESTRUM_ADMIN_CREDENTIAL_INVALID treated-as-absent section=admin_credentials" once
// per call and stays stored. Database failures are errors. Read on a connection of the
// handle's cache (Database::lease_connection).
[[nodiscard]] std::expected<std::optional<StoredAdminCredential>, AccountStoreError>
load_admin_credential(const Database& db);

// The stored credential when `password` verifies against its hash and `user_name`
// equals its user name after Unicode lower-casing of both; none otherwise, including
// when no usable credential is stored. Both checks always run, and the answer does not
// tell which one failed. `InvalidStoredAccount` when the stored hash cannot be parsed;
// other errors as load_admin_credential.
[[nodiscard]] std::expected<std::optional<StoredAdminCredential>, AccountStoreError>
authenticate_admin_credential(const Database& db, std::string_view user_name,
                              std::string_view password);

// The policy the running server applies, decided once at start-up from the stored one:
//   not configured, lan/external  -> loopback without password, downgraded (nothing read)
//   configured, no usable credential -> loopback without password, downgraded
//   configured, usable credential -> as stored
//   not configured, loopback      -> as stored
// The stored row is never changed. Errors: those of load_admin_credential.
[[nodiscard]] std::expected<AdminAccessResolution, AccountStoreError>
resolve_admin_access_policy(const Database& db, bool password_configured, AdminExposure exposure);

// Stores the policy and, when given, a new credential (the caller hashes the password
// with hash_password first), with one audit row, all in one transaction. A new
// credential also holds the authentication revision clock across the transaction
// (`AuthRevisionClockExhausted` when it cannot advance; nothing is written). A user
// name or hash that is not UTF-8 is `InvalidAccountInput`; a missing policy row is
// `InvalidSchema`; any failure leaves both stores as they were.
[[nodiscard]] std::expected<void, AccountStoreError>
store_admin_access_policy(const Database& db, bool password_configured, AdminExposure exposure,
                          const std::optional<StoredAdminCredential>& new_credential,
                          std::string_view actor);

// Removes the stored credential and resets the policy to loopback without a password,
// with one audit row, in one transaction; answers whether a credential was removed.
// The reset and the audit row happen even when there was nothing to remove. A missing
// policy row is `InvalidSchema` and changes nothing. Used by the `reset-admin-password`
// command word (actor "command-line"), which prints "removed" or "absent".
[[nodiscard]] std::expected<bool, AccountStoreError>
clear_admin_credentials(const Database& db, std::string_view actor);

} // namespace kestrum
