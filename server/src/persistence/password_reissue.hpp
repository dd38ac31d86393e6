#pragma once

// Password reissue redemption: a temporary password that the recovery flow stored for an
// account (`store_password_reissue`, persistence/account_mutations.hpp) does nothing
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

#include "persistence/account_rows.hpp"
#include "persistence/account_store_error.hpp"
#include "persistence/database.hpp"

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

} // namespace kestrum
