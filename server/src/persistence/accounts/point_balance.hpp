#pragma once

// The point store's balance statements on a caller's connection, inside the caller's
// transaction: reading an account's row, writing a new balance, and taking a linked
// server's balance where it is newer. User ids are the 16 bytes of `users.id`.
//
// Times of `point_accounts.updated_at` are UTC text with milliseconds; they are the
// version of a balance when servers reconcile balances (the newer time wins).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/admin_api/point_documents.hpp"
#include "persistence/points/point_error.hpp"
#include "persistence/sqlite/connection_lease.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// The user name and balance of a registered account.
struct PointAccountRow {
  std::string user_name;
  std::int64_t balance = 0;
  friend bool operator==(const PointAccountRow&, const PointAccountRow&) = default;
};

// A stored balance with its update time as stored.
struct PointBalance {
  std::string user_id;
  std::int64_t balance = 0;
  std::string updated_at;
  friend bool operator==(const PointBalance&, const PointBalance&) = default;
};

// A stored point balance with its update time in Unix milliseconds.
struct StoredPointBalance {
  std::int64_t balance = 0;
  std::int64_t updated_ms = 0;
  friend bool operator==(const StoredPointBalance&, const StoredPointBalance&) = default;
};

// The account's name and balance: AccountNotFound without a balance row (or user row),
// AccountInactive when its registration presence is not 1.
[[nodiscard]] std::expected<PointAccountRow, PointError>
read_point_account_row(Connection& connection, std::string_view user_id);
// The same on a leased connection, with the statement kept prepared on it (as for the
// other lease forms below: the per-line point paths run them on every channel line).
[[nodiscard]] std::expected<PointAccountRow, PointError>
read_point_account_row(ConnectionLease& lease, std::string_view user_id);

// read_point_account_row's checks, then the balance with its time in milliseconds; a
// time that does not read, or lies before 1970, is InvalidStoredBalance.
[[nodiscard]] std::expected<StoredPointBalance, PointError>
read_point_balance_and_time(Connection& connection, std::string_view user_id);

// The stored balance row whatever the registration presence; none without a row.
[[nodiscard]] std::expected<std::optional<PointBalance>, PointError>
load_point_balance_row(Connection& connection, std::string_view user_id);

// The name of the user `user_id`; none without a user row.
[[nodiscard]] std::expected<std::optional<std::string>, PointError>
read_point_user_name(Connection& connection, std::string_view user_id);
[[nodiscard]] std::expected<std::optional<std::string>, PointError>
read_point_user_name(ConnectionLease& lease, std::string_view user_id);

// The id of the present registered account whose key is `username_key`; none when there
// is no such account.
[[nodiscard]] std::expected<std::optional<std::string>, PointError>
find_point_account_id(Connection& connection, std::string_view username_key);
[[nodiscard]] std::expected<std::optional<std::string>, PointError>
find_point_account_id(ConnectionLease& lease, std::string_view username_key);

// Writes `new_balance` with the update time now; false (nothing written) when it equals
// `old_balance`. InvalidStoredBalance when the update did not change exactly one row.
[[nodiscard]] std::expected<bool, PointError> write_point_balance(Connection& connection,
                                                                  std::string_view user_id,
                                                                  std::int64_t old_balance,
                                                                  std::int64_t new_balance);
[[nodiscard]] std::expected<bool, PointError> write_point_balance(ConnectionLease& lease,
                                                                  std::string_view user_id,
                                                                  std::int64_t old_balance,
                                                                  std::int64_t new_balance);

// A linked server's (balance, time): compared with the stored pair read here, nothing is
// written when they are equal, nor (unless `force`) when the remote pair is not newer:
// newer is a later time, or the same time with a larger balance. Otherwise the balance
// and the remote time are written, and the answer is true. A time outside 1970 to 9999
// or a row count other than one is InvalidStoredBalance.
[[nodiscard]] std::expected<bool, PointError>
store_linked_balance(Connection& connection, std::string_view user_id, bool force,
                     std::int64_t balance, std::int64_t remote_millis);

// An administrator's adjustment as its audit row keeps it (the row's time as stored,
// UTC text with milliseconds), which is what the points routes answer of it.
using PointAdjustmentRecord = admin_api::PointAdjustmentDocument;

// The id of the account `user_id` (16 bytes) as an adjustment's audit row names it:
// lower-case hyphenated hexadecimal.
[[nodiscard]] std::string point_account_id_text(std::string_view user_id);

// The newest `limit` adjustments of the account `user_id`, newest first, from the audit
// rows the store writes with each one. A row whose details lack a member reads it as 0
// or empty.
[[nodiscard]] std::expected<std::vector<PointAdjustmentRecord>, PointError>
read_point_adjustments(Connection& connection, std::string_view user_id, std::int64_t limit);

// Whether (balance, millis) is newer than the local pair, as store_linked_balance
// decides it.
[[nodiscard]] constexpr bool linked_balance_is_newer(StoredPointBalance local,
                                                     StoredPointBalance remote) noexcept {
  return local.updated_ms < remote.updated_ms ||
         (local.updated_ms == remote.updated_ms && local.balance < remote.balance);
}

} // namespace kestrum
