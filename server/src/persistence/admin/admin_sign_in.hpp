#pragma once

// The administrator sign-in check: the blocking store step of a sign-in to the
// administration web interface.
//
// The check is authenticate_admin_credential (persistence/admin/admin_credential.hpp): the
// stored "admin_credentials" section is read, the presented password is verified
// against its hash, and the presented name must equal the stored one after Unicode
// lower-casing of both. A refused sign-in is no error: the caller cannot tell a missing
// credential, a wrong password and another name apart.
//
// Blocking (a connection and an Argon2id verification); callers run it on the
// blocking-work pool. Keeps no state; thread-safe.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/admin/admin_credential.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// A successful sign-in: the stored name (as stored, which may differ in case from the
// presented one) and the SHA-256 digest of the stored "passwordHash" text. The digest
// changes whenever the password is set again, so it can tie a session to the
// credential it was opened with without keeping the hash itself.
struct AdminSignIn {
  std::string username;
  std::array<std::uint8_t, 32> password_hash_digest{};

  friend bool operator==(const AdminSignIn&, const AdminSignIn&) = default;
};

// The sign-in for `user_name` and `password`, or none when it is refused. Errors are
// authenticate_admin_credential's, unchanged (no digest is computed then).
[[nodiscard]] std::expected<std::optional<AdminSignIn>, AccountStoreError>
check_admin_sign_in(const Database& db, std::string_view user_name, std::string_view password);

// The stored credential's name and digest when its digest still equals `fingerprint`
// (compared in constant time); none when no usable credential is stored or it was
// replaced since. Reads without verifying the password, so sessions can re-check their
// credential cheaply. Errors are load_admin_credential's.
[[nodiscard]] std::expected<std::optional<AdminSignIn>, AccountStoreError>
load_admin_identity_if_current(const Database& db,
                               const std::array<std::uint8_t, 32>& fingerprint);

// A new administrator credential for `user_name` and `password`: the name must pass
// the two-byte user-name rule (`InvalidAccountInput`), the password must be 1 to 1024
// bytes of UTF-8 without a control character (U+0000..U+001F, U+007F..U+009F)
// (`InvalidPassword`); then it is hashed (`PasswordHash` on failure). The name is kept
// as given. Blocking (Argon2id).
[[nodiscard]] std::expected<StoredAdminCredential, AccountStoreError>
prepare_admin_credential(std::string_view user_name, std::string_view password);

} // namespace kestrum
