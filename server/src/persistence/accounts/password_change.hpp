#pragma once

// The password change of a registered account, and the claim of an account whose stored
// credential is the legacy form of the empty password (imported or reset without one).
//
// The new password is the bytes a client sent. It is stored in its UTF-8 form (the bytes
// when they are UTF-8, else their strict CP932 decoding, else the bytes): a fresh hash of
// that form, and the form sealed with the application secret as the account's link
// credential ("raw", set by "password-reset", `last_seen` moved forward by at least one
// second), and the account's version moved (account_version.hpp; a claim's as a claim).
// After a write the account's credential is always "raw" and its kind "normal"; a
// pending password reissue is left alone.
//
// Blocks for two or three Argon2 computations and one write transaction: run it on the
// blocking-work pool. The hash and the sealed copy are made before the authentication
// revision clock and the write lock are taken; the comparison with the stored password
// and the write then happen in one "BEGIN IMMEDIATE" transaction, rolled back on any
// failure. Password bytes made here are wiped; nothing is logged. Thread-safe.

#include <expected>
#include <string_view>

#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// The longest password a change accepts, in bytes.
inline constexpr std::size_t kLongestPassword = 1024;

// The byte rule of every stored password: at most kLongestPassword bytes, no byte below
// 0x20 and no 0x7F. The empty password passes.
[[nodiscard]] bool password_bytes_storable(std::string_view password) noexcept;

// Changes the password of the present account `id` to `password`, or with `claim_empty`
// claims an empty-password account with it. Answers whether nothing was written: a
// change to the password already stored (compared in the account's own form, the legacy
// encoding for a "rozuzudo_encoded" account), or a claim of an account that is not a
// "rozuzudo_encoded" one holding the empty password. Errors: InvalidPassword (longer than
// kLongestPassword bytes, or a byte below 0x20 or 0x7F; the empty password is not
// refused here), those of hashing and sealing (nothing locked yet), AccountNotFound (no
// present account with a link-sync row), InvalidStoredAccount (an unknown encoding or
// kind, or "generated" with "rozuzudo_encoded"), AuthRevisionClockExhausted, Storage.
[[nodiscard]] std::expected<bool, AccountStoreError>
change_account_password(const Database& db, const AccountId& id, std::string_view password,
                        bool claim_empty);

} // namespace kestrum
