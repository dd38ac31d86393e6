#pragma once

// The reads a newly linked server's initial sync and the registered-account publication
// take of this server's registered accounts: every point balance, the activity rows of
// the present accounts, one account's balance, and one account's link-sync row read for a
// notice, which marks it as just seen.
//
// Each opens its own connection, unless given one, and blocks; callers run them on the
// blocking-work pool.
// Errors are AccountStoreError values; a read returns nothing of its rows on a failure.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "persistence/accounts/account_row_checks.hpp"
#include "persistence/accounts/point_balance.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/connection_lease.hpp"
#include "persistence/sqlite/snapshot_section.hpp"

namespace kestrum {

// What a linked server learns of a present account's activity.
struct RegisteredAccountActivity {
  std::optional<std::string> last_ipv6{};
  std::optional<double> online_rate{};
  std::optional<std::int64_t> rate_online{};
  std::optional<std::int64_t> rate_updated_at{};

  friend bool operator==(const RegisteredAccountActivity&, const RegisteredAccountActivity&) = default;
};

// Every `point_accounts` row by account id. A row whose id is not 16 bytes or whose update
// time is not the stored UTC form is InvalidSchema.
[[nodiscard]] std::expected<std::map<AccountId, StoredPointBalance>, AccountStoreError>
load_point_balances(const Database& database);

// One account's balance; none without a row. The second form reads over an open
// connection (several reads of one request share it: opening one parses the schema);
// the third over a leased one, with its statement kept prepared there (a login of a
// registered user with a link up runs it).
[[nodiscard]] std::expected<std::optional<StoredPointBalance>, AccountStoreError>
load_point_balance(const Database& database, const AccountId& id);
[[nodiscard]] std::expected<std::optional<StoredPointBalance>, AccountStoreError>
load_point_balance(Connection& connection, const AccountId& id);
[[nodiscard]] std::expected<std::optional<StoredPointBalance>, AccountStoreError>
load_point_balance(ConnectionLease& lease, const AccountId& id);

// The activity of every present account by id.
[[nodiscard]] std::expected<std::map<AccountId, RegisteredAccountActivity>, AccountStoreError>
load_registered_activity(const Database& database);

// One present account's link-sync row by id; none when no present account has the id.
// The second form reads over an open connection, the third over a leased one with its
// statement kept prepared there.
[[nodiscard]] std::expected<std::optional<LinkSyncAccount>, AccountStoreError>
load_link_sync_account(const Database& database, const AccountId& id);
[[nodiscard]] std::expected<std::optional<LinkSyncAccount>, AccountStoreError>
load_link_sync_account(Connection& connection, const AccountId& id);
[[nodiscard]] std::expected<std::optional<LinkSyncAccount>, AccountStoreError>
load_link_sync_account(ConnectionLease& lease, const AccountId& id);

// The present accounts a newly linked server is sent, at most `limit`: first those of
// `online` (the accounts of the users online here, in the given order; ids without a
// present account are passed over), then the others in name-key order. The online ones
// come first so that a peer always learns the account of every registered user it is
// told is online, however many accounts lie before it by name. Cut when present
// accounts were left out, with their number.
[[nodiscard]] std::expected<SnapshotSection<LinkSyncAccount>, AccountStoreError>
load_registered_snapshot_rows(const Database& database, std::uint16_t limit,
                              std::span<const AccountId> online);

// At most `limit` present accounts in id order, from the first after `after` (none: from
// the first of all): the pages in which a linked server is sent the accounts its initial
// sync left out. Reads nothing else and writes nothing.
[[nodiscard]] std::expected<std::vector<LinkSyncAccount>, AccountStoreError>
load_link_sync_accounts_after(Connection& connection, const std::optional<AccountId>& after,
                              std::uint16_t limit);

// A notice's account: looked up by its name (compared after Unicode lower-casing) or id.
using RegisteredAccountKey = std::variant<std::string_view, AccountId>;

// In one immediate transaction: the account's last_seen becomes the larger of now and
// last_seen + 1 (so two notices within a second stay ordered), and its link-sync row is
// read. None, nothing written, when no present account matches.
// The second form runs on a leased connection (a notice's reads after it share the lease).
[[nodiscard]] std::expected<std::optional<LinkSyncAccount>, AccountStoreError>
touch_registered_notice(const Database& database, const RegisteredAccountKey& key);
[[nodiscard]] std::expected<std::optional<LinkSyncAccount>, AccountStoreError>
touch_registered_notice(ConnectionLease& lease, const RegisteredAccountKey& key);

} // namespace kestrum
