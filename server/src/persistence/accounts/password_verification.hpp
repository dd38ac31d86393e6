#pragma once

// Password verification of registered accounts, and the rehash that moves a hash made
// from CP932 bytes to one made from UTF-8 bytes.
//
// Clients send passwords either as CP932 or as UTF-8 bytes, and accounts imported from
// RozuzUdo servers hold a hash of that server's legacy encoding of the password
// (`credential_encoding` "rozuzudo_encoded") instead of a hash of the password itself
// ("raw"). A presented password (the bytes the client sent) is compared in these forms:
//   UTF-8 form   the bytes when they are UTF-8; else the UTF-8 of their strict CP932
//                decoding when that succeeds; else the bytes unchanged
//   CP932 form   the strict CP932 encoding when the bytes are UTF-8 and every
//                character has one; else the bytes unchanged
//   legacy form  encode_legacy_password of the CP932 form
// A raw account is tried with the UTF-8 form and then, when it differs, the CP932 form;
// a legacy account with the legacy form only.
//
// A legacy account merged from a linked server may hold kPendingPasswordHash instead of
// a hash: its credential is then compared (in constant time) with the sealed link copy,
// which holds the same legacy form the hash would cover, so the outcome is the one the
// hash would give. The first accepted password makes the hash from that form and stores
// it in place of the marker; a mismatch writes nothing.
//
// Verification blocks the calling thread for one to three Argon2 computations (each
// about 19 MiB and tens of milliseconds), holds no lock and runs outside any
// transaction; asynchronous callers use the blocking-work pool. Thread-safe. The
// password forms computed here are wiped before they are released; passwords are never
// logged.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// The outcome of a verification: a `kind`, and for Accepted how the match was made.
struct PasswordCheck {
  enum class Kind : std::uint8_t {
    // No registered account with that id (or no link-sync row), or no match.
    Rejected,
    // The password matches.
    Accepted,
    // No match, and the account is a legacy one whose stored hash is that of the
    // legacy encoding of the empty password: it was imported without a password.
    EmptyLegacyPassword,
  };

  Kind kind = Kind::Rejected;
  // Accepted only: the match was made against the legacy-encoded credential, not a
  // hash of the password itself.
  bool legacy_credential = false;

  [[nodiscard]] static PasswordCheck rejected() noexcept { return {Kind::Rejected, false}; }
  [[nodiscard]] static PasswordCheck accepted(bool legacy_credential) noexcept {
    return {Kind::Accepted, legacy_credential};
  }
  [[nodiscard]] static PasswordCheck empty_legacy_password() noexcept {
    return {Kind::EmptyLegacyPassword, false};
  }
  [[nodiscard]] bool is_accepted() const noexcept { return kind == Kind::Accepted; }

  friend bool operator==(const PasswordCheck&, const PasswordCheck&) = default;
};

// The two forms of a presented password described above. Never fail.
[[nodiscard]] std::string utf8_password_form(std::string_view presented);
[[nodiscard]] std::string cp932_password_form(std::string_view presented);

// Whether `presented` is the password of the registered account `id`.
//
// A raw account whose hash matches only the CP932 form (a hash made from CP932 bytes)
// is accepted and rehashed from the UTF-8 form (`rehash_password`), so from then on
// CP932 and UTF-8 clients both match at the first attempt. A failed rehash writes
// "KESTRUM_PASSWORD_REHASH_DEGRADED error=<display text>" and does not change the
// outcome.
//
// A pending hash made at an accepted login is written only while the account still
// holds the marker and the sealed copy that was compared (a change in between wins); a
// failure to make or write it writes "KESTRUM_PASSWORD_REHASH_DEGRADED error=<display
// text>", leaves the marker and does not change the outcome.
//
// Errors: InvalidStoredAccount for an unknown `credential_encoding` or `password_kind`,
// "generated" with "rozuzudo_encoded", a stored hash that is not a PHC string (a PHC
// string with unusable parameters is a mismatch, not an error) or a pending one without
// a sealed copy; InvalidCiphertext for a sealed copy that does not open; those of the
// application secret, the connection and the query.
[[nodiscard]] std::expected<PasswordCheck, AccountStoreError>
verify_registered_password(const Database& db, const AccountId& id, std::string_view presented);

// Whether the credential of the legacy account `stored` is `legacy_form` (the legacy
// encoding of a password's CP932 form): by its hash, or by its sealed copy while the hash
// is pending. Errors: those of verify_password_hash, InvalidStoredAccount (pending without
// a sealed copy), those of the application secret, InvalidCiphertext.
[[nodiscard]] std::expected<bool, AccountStoreError>
stored_legacy_credential_is(const Database& db, const StoredCredentialRow& stored,
                            std::string_view legacy_form);

// The two forms every credential write stores: a fresh hash of `password`, and
// `password` sealed with the application secret (created when missing). The caller
// wipes `sealed` (wipe_secret) once written. Errors: those of hash_password,
// get_or_create_application_secret and seal_secret.
struct HashedAndSealed {
  std::string hash;
  std::string sealed;
};
[[nodiscard]] std::expected<HashedAndSealed, AccountStoreError>
hash_and_seal_password(const Database& db, std::string_view password);

// Replaces the stored hash `verified_hash` of account `id` by a new hash of `utf8_form`,
// and the account's sealed link copy (of a raw credential only) by the sealed
// `utf8_form`. The hash and the sealed copy are made first; then, holding the
// authentication revision clock, one transaction writes them only while the stored hash
// is still `verified_hash`: when it changed meanwhile (a concurrent password change),
// nothing is written and that is success. Errors: those of hash_password,
// get_or_create_application_secret and seal_secret (nothing written),
// AuthRevisionClockExhausted, and Storage (rolled back).
[[nodiscard]] std::expected<void, AccountStoreError> rehash_password(const Database& db,
                                                                     const AccountId& id,
                                                                     std::string_view verified_hash,
                                                                     std::string_view utf8_form);

} // namespace kestrum
