#pragma once

// Account row readers: how the account store reads registered accounts out of `users`,
// `registration_presence`, `user_link_sync`, `point_accounts`, `user_online_rates`,
// `friend_accounts` and `account_recovery_emails`, and the single-statement lookups that
// run on a caller's connection.
//
// Strictness: every column is read with one fixed kind (persistence/sqlite/sqlite.hpp) and never
// coerced between storage classes. A value of the wrong class, TEXT that is not UTF-8, a
// negative value in an unsigned column, or a failed step ends the read with
// AccountStoreError `Storage`; a list read then returns nothing of the rows before it.
// Two kinds go beyond the SQLite layer: "boolean" (INTEGER, true when not 0) and
// "optional real" (NULL, REAL, or INTEGER converted to a double). The readers check no
// values; the validated forms are persistence/accounts/account_row_checks.hpp.
//
// Readers take the statement positioned on a row (after `step` answered true) and copy
// what they read. The statements of the list reads are run by the account operations;
// the texts below are the select lists and conditions the readers are matched to.
// Nothing here holds state; a Connection and its statements stay on one thread.

#include <array>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/connection_lease.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "persistence/sqlite/stored_integer.hpp"

namespace kestrum {

// A validated account id: the 16 bytes of `users.id`.
using AccountId = std::array<std::uint8_t, 16>;
// The id when `bytes` is exactly 16 bytes long.
[[nodiscard]] std::optional<AccountId> account_id_from_bytes(std::string_view bytes) noexcept;
// The id as the byte string it is bound and stored as.
[[nodiscard]] std::string account_id_bytes(const AccountId& id);

// ---- Statements ----------------------------------------------------------------------

// The record query of a present account with its link-sync row; each statement adds
// its selection.
#define KESTRUM_LINK_SYNC_ACCOUNT_SELECT                                                        \
  "SELECT users.id, users.username, user_link_sync.password_ciphertext, users.password_kind, " \
  "user_link_sync.credential_encoding, users.level, user_link_sync.downloads, "               \
  "user_link_sync.uploads, user_link_sync.last_ipv4, user_link_sync.last_seen, "              \
  "user_link_sync.state_bits, user_link_sync.created, user_link_sync.created_by, "            \
  "user_link_sync.last_set_by, user_link_sync.changed_at, user_link_sync.claimed_at, "        \
  "user_link_sync.registered_at FROM users JOIN registration_presence ON "                    \
  "registration_presence.user_id = users.id JOIN user_link_sync ON user_link_sync.user_id = "  \
  "users.id WHERE registration_presence.present = 1 "
// Present accounts with their link-sync rows: ?1 is the row limit.
inline constexpr std::string_view kLinkSyncAccountListing =
    KESTRUM_LINK_SYNC_ACCOUNT_SELECT "ORDER BY users.username_key LIMIT ?1";
// One present account with its link-sync row: ?1 is the id.
inline constexpr std::string_view kLinkSyncAccountById =
    KESTRUM_LINK_SYNC_ACCOUNT_SELECT "AND users.id = ?1";
// Present accounts in id order after the id ?1 (an empty BLOB: from the first), at most
// ?2 of them.
inline constexpr std::string_view kLinkSyncAccountsAfterId =
    KESTRUM_LINK_SYNC_ACCOUNT_SELECT "AND users.id > ?1 ORDER BY users.id LIMIT ?2";
// How many present accounts have a link-sync row.
inline constexpr std::string_view kLinkSyncAccountCount =
    "SELECT count(*) FROM users JOIN registration_presence ON registration_presence.user_id = "
    "users.id JOIN user_link_sync ON user_link_sync.user_id = users.id WHERE "
    "registration_presence.present = 1";
#undef KESTRUM_LINK_SYNC_ACCOUNT_SELECT
inline constexpr std::string_view kOnlineRateRows =
    "SELECT users.id, user_link_sync.last_ipv6, user_online_rates.online_rate, "
    "user_online_rates.rate_online, user_online_rates.rate_updated_at FROM users JOIN "
    "registration_presence ON registration_presence.user_id = users.id JOIN user_link_sync ON "
    "user_link_sync.user_id = users.id LEFT JOIN user_online_rates ON user_online_rates.user_id "
    "= users.id WHERE registration_presence.present = 1";
inline constexpr std::string_view kPointBalanceRows =
    "SELECT user_id, balance, updated_at FROM point_accounts";
inline constexpr std::string_view kUserLevelRows =
    "SELECT username, level FROM users JOIN registration_presence ON "
    "registration_presence.user_id = users.id WHERE registration_presence.present = 1 ORDER BY "
    "username_key";
inline constexpr std::string_view kFriendAccountNames =
    "SELECT users.username FROM friend_accounts JOIN users ON users.id = "
    "friend_accounts.account_id JOIN registration_presence ON registration_presence.user_id = "
    "users.id WHERE registration_presence.present = 1 ORDER BY users.username_key";
inline constexpr std::string_view kColonUsernames =
    "SELECT users.username FROM users JOIN registration_presence ON registration_presence.user_id "
    "= users.id WHERE registration_presence.present = 1 AND users.username LIKE '%:%'";
inline constexpr std::string_view kAbsentAccountIds =
    "SELECT user_id FROM registration_presence WHERE present = 0";

// ---- Rows ----------------------------------------------------------------------------

// The five counters of a `user_link_sync` row, as stored.
struct LinkSyncCounters {
  std::int64_t downloads = 0;
  std::int64_t uploads = 0;
  std::int64_t last_ipv4 = 0; // first octet in the lowest byte; 0 = none
  std::int64_t last_seen = 0; // Unix seconds; 0 = never
  std::int64_t state_bits = 0;

  friend bool operator==(const LinkSyncCounters&, const LinkSyncCounters&) = default;
};

// The counters of `in` (a request or a received record, with unsigned `downloads`,
// `uploads`, `last_ipv4`, `last_seen` and `state_bits`) as they are stored: the one check
// every account write applies. None when one is above 2^63 - 1, which the column cannot
// hold.
template <class Counted>
[[nodiscard]] std::optional<LinkSyncCounters> stored_link_sync_counters(const Counted& in) {
  const std::uint64_t values[] = {in.downloads, in.uploads, in.last_ipv4, in.last_seen,
                                  in.state_bits};
  for (const std::uint64_t value : values) {
    if (value > kLargestStoredInteger) {
      return std::nullopt;
    }
  }
  return LinkSyncCounters{.downloads = static_cast<std::int64_t>(in.downloads),
                          .uploads = static_cast<std::int64_t>(in.uploads),
                          .last_ipv4 = static_cast<std::int64_t>(in.last_ipv4),
                          .last_seen = static_cast<std::int64_t>(in.last_seen),
                          .state_bits = static_cast<std::int64_t>(in.state_bits)};
}

// One present account with its link-sync data, columns in statement order.
struct LinkSyncAccountRow {
  std::string id;                                 // users.id
  std::string username;                           // users.username
  std::optional<std::string> password_ciphertext; // sealed link credential, when stored
  std::string password_kind;                      // "normal" or "generated"
  std::string credential_encoding;                // "raw" or "rozuzudo_encoded"
  std::int64_t level = 0;
  LinkSyncCounters counters;
  std::int64_t created = 0; // Unix seconds
  std::string created_by;
  std::string last_set_by;
  std::int64_t changed_at = 0; // the account's version (persistence/accounts/account_version.hpp)
  std::int64_t claimed_at = 0;
  std::int64_t registered_at = 0;

  friend bool operator==(const LinkSyncAccountRow&, const LinkSyncAccountRow&) = default;
};

// One row of the administration listing of present accounts. Its statement outer-joins
// points, link-sync and online-rate rows, so those columns may be absent. Columns:
// username_key, hex(users.id), users.id, username, level, point_accounts.balance, the
// friend EXISTS, last_ipv6, last_seen, last_ipv4, state_bits, downloads, uploads,
// credential_encoding, password_ciphertext, kestrum_online_rate(...).
struct RegisteredUserListRow {
  std::string username_key;
  std::string hex_id; // upper-case hexadecimal of the id, the keyset paging key
  std::string id;
  std::string username;
  std::int64_t level = 0;
  std::optional<std::int64_t> point_balance;
  bool friend_account = false;
  std::optional<std::string> last_ipv6;
  std::optional<std::int64_t> last_seen;
  std::optional<std::int64_t> last_ipv4;
  std::optional<std::int64_t> state_bits;
  std::optional<std::int64_t> downloads;
  std::optional<std::int64_t> uploads;
  std::optional<std::string> credential_encoding;
  std::optional<std::string> password_ciphertext;
  std::optional<double> online_rate;

  friend bool operator==(const RegisteredUserListRow&, const RegisteredUserListRow&) = default;
};

struct AccountPresenceRow {
  std::string id;
  std::int64_t present = 0;
  std::int64_t level = 0;
  std::string password_kind;

  friend bool operator==(const AccountPresenceRow&, const AccountPresenceRow&) = default;
};

struct StoredCredentialRow {
  std::string password_hash; // PHC string, or kPendingPasswordHash
  std::string password_kind;
  std::string credential_encoding;
  std::optional<std::string> sealed; // user_link_sync.password_ciphertext

  friend bool operator==(const StoredCredentialRow&, const StoredCredentialRow&) = default;
};

struct OnlineRateRow {
  std::string id;
  std::optional<std::string> last_ipv6;
  std::optional<double> online_rate; // 0 to 1
  std::optional<std::int64_t> rate_online;
  std::optional<std::int64_t> rate_updated_at;

  friend bool operator==(const OnlineRateRow&, const OnlineRateRow&) = default;
};

struct PointBalanceRow {
  std::string user_id;
  std::int64_t balance = 0;
  std::string updated_at; // ISO-8601 UTC with milliseconds

  friend bool operator==(const PointBalanceRow&, const PointBalanceRow&) = default;
};

struct UserLevelRow {
  std::string username;
  std::int64_t level = 0;

  friend bool operator==(const UserLevelRow&, const UserLevelRow&) = default;
};

// ---- Readers of the current row ------------------------------------------------------

[[nodiscard]] std::expected<LinkSyncAccountRow, AccountStoreError>
read_link_sync_account_row(const Statement& row);
[[nodiscard]] std::expected<RegisteredUserListRow, AccountStoreError>
read_registered_user_list_row(const Statement& row);
[[nodiscard]] std::expected<OnlineRateRow, AccountStoreError>
read_online_rate_row(const Statement& row);
[[nodiscard]] std::expected<PointBalanceRow, AccountStoreError>
read_point_balance_row(const Statement& row);
[[nodiscard]] std::expected<UserLevelRow, AccountStoreError>
read_user_level_row(const Statement& row);
// Column 0 as a user name (the friend-name and colon-name lists).
[[nodiscard]] std::expected<std::string, AccountStoreError> read_username_row(const Statement& row);
// Column 0 as a BLOB, as TEXT, and as TEXT or NULL.
[[nodiscard]] std::expected<std::string, AccountStoreError> read_blob_column(const Statement& row);
[[nodiscard]] std::expected<std::string, AccountStoreError> read_text_column(const Statement& row);
[[nodiscard]] std::expected<std::optional<std::string>, AccountStoreError>
read_optional_text_column(const Statement& row);

// `sql` prepared on `source` (a connection, or a lease whose statement stays prepared)
// with `params` bound from ?1: the statement (statement_of reaches it) or the failure as
// Storage.
template <class Source, class... Params>
[[nodiscard]] auto bound_statement(Source& source, std::string_view sql, const Params&... params)
    -> std::expected<typename decltype(source.prepare(sql))::value_type, AccountStoreError> {
  auto prepared = source.prepare(sql);
  if (!prepared) {
    return std::unexpected(AccountStoreError(std::move(prepared.error())));
  }
  if (auto bound = statement_of(*prepared).bind_all(params...); !bound) {
    return std::unexpected(AccountStoreError(std::move(bound.error())));
  }
  return std::move(*prepared);
}

// Prepares `sql` on `source`, binds `params` (as bound_statement), steps once and reads
// the first row with `read` (as for collect_rows); none when there is no row.
template <class Source, class Reader, class... Params>
[[nodiscard]] auto find_first_row(Source& source, std::string_view sql, Reader&& read,
                                  const Params&... params)
    -> std::expected<
        std::optional<typename std::invoke_result_t<Reader&, const Statement&>::value_type>,
        AccountStoreError> {
  using Row = typename std::invoke_result_t<Reader&, const Statement&>::value_type;
  auto prepared = bound_statement(source, sql, params...);
  if (!prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  Statement& statement = statement_of(*prepared);
  auto stepped = statement.step();
  if (!stepped) {
    return std::unexpected(AccountStoreError(std::move(stepped.error())));
  }
  if (!*stepped) {
    return std::optional<Row>();
  }
  auto row = read(std::as_const(statement));
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  return std::optional<Row>(std::move(*row));
}

// Steps `statement` to its end and reads every row with `read` (a reader above, or any
// callable taking `const Statement&` and answering std::expected<T, AccountStoreError>),
// in statement order. The first failing step or row ends the read with its error.
template <class Reader>
[[nodiscard]] auto collect_rows(Statement& statement, Reader&& read) -> std::expected<
    std::vector<typename std::invoke_result_t<Reader&, const Statement&>::value_type>,
    AccountStoreError> {
  using Row = typename std::invoke_result_t<Reader&, const Statement&>::value_type;
  std::vector<Row> rows;
  while (true) {
    auto stepped = statement.step();
    if (!stepped) {
      return std::unexpected(AccountStoreError(std::move(stepped.error())));
    }
    if (!*stepped) {
      return rows;
    }
    auto row = read(std::as_const(statement));
    if (!row) {
      return std::unexpected(std::move(row.error()));
    }
    rows.push_back(std::move(*row));
  }
}

// The rows collect_rows reads, gathered into a set: sorted, each once.
template <class Reader>
[[nodiscard]] auto collect_row_set(Statement& statement, Reader&& read)
    -> std::expected<std::set<typename std::invoke_result_t<Reader&, const Statement&>::value_type>,
                     AccountStoreError> {
  using Row = typename std::invoke_result_t<Reader&, const Statement&>::value_type;
  auto rows = collect_rows(statement, read);
  if (!rows) {
    return std::unexpected(std::move(rows.error()));
  }
  return std::set<Row>(std::make_move_iterator(rows->begin()),
                       std::make_move_iterator(rows->end()));
}

// Every row of `sql` on `source` with `params` bound (as bound_statement), each read by
// `read` (as collect_rows).
template <class Source, class Reader, class... Params>
[[nodiscard]] auto query_rows(Source& source, std::string_view sql, Reader&& read,
                              const Params&... params)
    -> decltype(collect_rows(std::declval<Statement&>(), read)) {
  auto prepared = bound_statement(source, sql, params...);
  if (!prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  return collect_rows(statement_of(*prepared), read);
}

// The set of ids read by the prepared kAbsentAccountIds statement (column 0 as a BLOB).
[[nodiscard]] std::expected<std::set<std::string>, AccountStoreError>
collect_absent_account_ids(Statement& statement);

// ---- Lookups on the caller's connection ----------------------------------------------
//
// Each prepares its statement on `connection` (inside the caller's transaction when
// there is one), binds parameter 1, steps once and reads the first row only. No matching
// row is none ("not found"), never an error.

// "SELECT id FROM users WHERE username_key = ?1": ignores presence.
[[nodiscard]] std::expected<std::optional<std::string>, AccountStoreError>
find_account_id_by_key(Connection& connection, std::string_view username_key);
// The id of the account of `username_key` when its registration is present; the
// statement's text is shared with the readers that keep it prepared.
inline constexpr std::string_view kPresentAccountIdByKeySql =
    "SELECT users.id FROM users JOIN registration_presence ON registration_presence.user_id = "
    "users.id WHERE users.username_key = ?1 AND registration_presence.present = 1";
[[nodiscard]] std::expected<std::optional<std::string>, AccountStoreError>
find_present_account_id_by_key(Connection& connection, std::string_view username_key);
// "SELECT address FROM account_recovery_emails WHERE user_id = ?1".
[[nodiscard]] std::expected<std::optional<std::string>, AccountStoreError>
load_recovery_address(Connection& connection, std::string_view account_id);
// Id, presence, level and password kind of the account of `username_key`, whatever
// its presence.
[[nodiscard]] std::expected<std::optional<AccountPresenceRow>, AccountStoreError>
load_account_presence(Connection& connection, std::string_view username_key);
// The stored credential of the present account `account_id` with a link-sync row.
[[nodiscard]] std::expected<std::optional<StoredCredentialRow>, AccountStoreError>
load_stored_credential(Connection& connection, std::string_view account_id);

// ---- Stored last addresses -----------------------------------------------------------

struct StoredLastAddresses {
  std::optional<std::string> ipv4; // dotted quad
  std::optional<std::string> ipv6; // as stored

  friend bool operator==(const StoredLastAddresses&, const StoredLastAddresses&) = default;
};

// The last addresses of a `user_link_sync` row. `last_ipv4` absent or 0 is no address;
// negative is InvalidSchema; above 4294967295 is InvalidStoredAccount; otherwise its
// lowest byte is the first octet (67305985 is 1.2.3.4). `last_ipv6` counts only when the
// stored text is an IPv6 address.
[[nodiscard]] std::expected<StoredLastAddresses, AccountStoreError>
convert_stored_last_addresses(std::optional<std::int64_t> last_ipv4,
                              const std::optional<std::string>& last_ipv6);

} // namespace kestrum
