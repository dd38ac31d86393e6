#pragma once

// Password reissue redemption, its expiry, and the password reset of the administration
// API. A temporary password that the recovery flow stored for an
// account (`store_password_reissue`, persistence/accounts/account_mutations.hpp) does nothing
// until the user logs in with it; that login turns it into the account's normal
// password. The login's credential check asks here before it verifies the presented
// password in the usual way, and goes on to that verification whatever the answer (after
// `Redeemed` it meets the new hash and accepts).
//
// Blocks the calling thread (asynchronous callers use the blocking-work pool) and is
// safe to call from several threads at once: it holds the database's authentication
// revision clock (`begin_auth_revision`) from before its connection is opened until its
// transaction has ended, so it is serialised with the other credential writes of this
// process, and it moves the clock on by two whatever the outcome once it took it. Its
// one "BEGIN IMMEDIATE" transaction either commits whole or rolls back whole: a
// redemption that fails leaves the temporary password pending. The sealed copy of the
// password made here is wiped before it is released.

#include <cstdint>
#include <expected>
#include <string_view>

#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// What a redemption found and did; the numbers are the codes the login path receives.
enum class ReissueRedemption : std::uint8_t {
  NotPending = 0, // the account has no pending temporary password
  Expired = 1,    // it had expired (expires-at <= now); its row was deleted
  Mismatch = 2,   // the presented password is not the temporary one; nothing changed
  Redeemed = 3,   // it was the temporary one and is now the account's normal password
};

// Redeems the pending temporary password of account `id` with `presented` (the bytes the
// client sent) at `now` (Unix seconds). On `Redeemed`, in the same transaction: the
// account's hash becomes a fresh hash of `presented` with password kind 'normal', its
// link-sync credential becomes the sealed `presented` with encoding "raw", set by
// "password-reissue" (`last_seen` moves forward by at least one second), and the pending
// row is deleted. Presence is not checked here: the login checks it first. The
// installation secret is read (and created when missing) only when the password redeems
// the reissue, before the transaction begins: a login that redeems nothing does not
// depend on it.
//
// Errors: AuthRevisionClockExhausted (nothing touched); those of the connection; those
// of verify_password_hash for a stored temporary hash that is not a PHC string; those of
// hash_password, get_or_create_application_secret and seal_secret; AccountNotFound when
// the account's `users` row did not change; InvalidSchema when it has no link-sync row
// or the pending row vanished meanwhile; Storage. Every error rolls back.
[[nodiscard]] std::expected<ReissueRedemption, AccountStoreError>
redeem_password_reissue(const Database& db, const AccountId& id, std::string_view presented,
                        std::int64_t now);

// Deletes every pending temporary password whose expiry is at or before `now`; the number
// of rows deleted. One transaction, no clock. The service runs it at start and every
// kReissueExpiryPeriodSecs seconds.
[[nodiscard]] std::expected<std::int64_t, AccountStoreError>
expire_password_reissues(const Database& db, std::int64_t now);

inline constexpr std::int64_t kReissueExpiryPeriodSecs = 900;

// Gives the present account `id` the password `password` (UTF-8 text) at once: a fresh
// hash, the sealed text as a "raw" link credential set by `last_set_by`, kind 'normal',
// and any pending reissue deleted. InvalidPassword for an empty text, a character below
// U+0020 or from U+007F to U+009F, or more than 1024 bytes; then the errors of
// store_account_password.
[[nodiscard]] std::expected<void, AccountStoreError>
set_account_password(const Database& db, const AccountId& id, std::string_view password,
                     std::string_view last_set_by);

// Leaves the account holding the legacy form of the empty password ("rozuzudo_encoded"),
// which its next login may claim with a password of its own.
[[nodiscard]] std::expected<void, AccountStoreError>
reset_account_password_to_empty(const Database& db, const AccountId& id,
                                std::string_view last_set_by);

// The write both use, under the authentication revision clock in one transaction: the
// account must be present (AccountNotFound), its hash and kind are replaced, its link
// credential becomes `sealed` ("rozuzudo_encoded" when the flag is set, else "raw") set by
// `last_set_by` (`last_seen` moved forward by at least one second; InvalidSchema without
// a link-sync row), and a pending reissue is deleted. InvalidAccountInput, before the
// clock is taken, for an empty `last_set_by` or one holding a control character.
[[nodiscard]] std::expected<void, AccountStoreError>
store_account_password(const Database& db, const AccountId& id, std::string_view password_hash,
                       std::string_view sealed, bool rozuzudo_encoded,
                       std::string_view last_set_by);

} // namespace kestrum
