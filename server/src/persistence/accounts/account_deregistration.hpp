#pragma once

// Deregistration of accounts and the small account checks that go with it.
//
// Deregistering keeps the account's `users` row, its credentials, its link-sync row and
// its friend mark: it only sets `present` = 0 and stamps who removed it and when, so
// every read that requires a registered account stops seeing it, and registering the
// same name again resets and reuses the row. What must not survive a deregistration
// (recovery address, pending password reissue, online rate) is deleted.
//
// The functions taking a `Database` open their own connection and block the calling
// thread (asynchronous callers use the blocking-work pool); all are thread-safe. Whether
// a stored password hash has the current parameters is
// `password_hash_has_current_params` (persistence/passwords/password_hash.hpp).

#include <cstdint>
#include <expected>
#include <string_view>

#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// Removes the pending password reissue and the recovery address of the account
// `user_id` (16 bytes, bound as a BLOB) on the caller's connection, inside the caller's
// transaction: "DELETE FROM password_reissue_pending WHERE user_id = ?1", then "DELETE
// FROM account_recovery_emails WHERE user_id = ?1". Missing rows are not an error; a
// failure is `Storage`.
[[nodiscard]] std::expected<void, AccountStoreError>
delete_user_recovery_rows(Connection& connection, std::string_view user_id);

// How a deletion moves the account's version (persistence/accounts/account_version.hpp).
enum class DeletionVersion : std::uint8_t {
  // Made here: now, as every change made here.
  Now,
  // Come over a link: one past the version of the copy it removes. The deleting server
  // may have made it long before it arrives here (at a link-up that passes it on), and
  // "now" would make it newer than an account made anew elsewhere after it.
  AfterRemovedCopy,
};

// Deregisters the registered account `id`: `present` = 0, `deleted_at` = now and
// `deleted_by` = `actor`, its version moved as `version` says; its recovery rows and
// online-rate row are deleted. One
// transaction: on any failure nothing changes. Holds the authentication revision clock
// from before the connection is opened until the transaction has ended, so it moves the
// clock on by two whatever the outcome once it took it. Errors: AuthRevisionClockExhausted
// (nothing touched), AccountNotFound (no such account, or already deregistered),
// Storage, and those of the connection.
[[nodiscard]] std::expected<void, AccountStoreError>
deregister_account(const Database& db, const AccountId& id, std::string_view actor,
                   DeletionVersion version = DeletionVersion::Now);

// True only when `id` is marked as a friend and is registered.
[[nodiscard]] std::expected<bool, AccountStoreError> is_friend_account(const Database& db,
                                                                       const AccountId& id);

} // namespace kestrum
