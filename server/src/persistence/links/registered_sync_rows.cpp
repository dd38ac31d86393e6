/*
 * Reads registered accounts, their point balances and their activity for use by linked servers,
 * checking rows before handing them out. The overloads that take a Database open a connection or
 * take a lease, then share their query code with the overloads that are given one. The first
 * failure ends a call with its error, so no partly filled result is returned. Only
 * touch_registered_notice writes, and it does so in one transaction with its reads.
 */
#include "persistence/links/registered_sync_rows.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/utc_millis.hpp"
#include "encoding/unicode_case.hpp"
#include "persistence/database/write_transaction.hpp"

namespace kestrum {

namespace {

using Kind = AccountStoreError::Kind;

// Decodes the two columns that can be malformed, the id bytes and the text time. Either one
// failing makes the row InvalidSchema, and in load_point_balances one such row fails the whole
// load.
std::expected<std::pair<AccountId, StoredPointBalance>, AccountStoreError>
balance_of(const PointBalanceRow& row) {
  const std::optional<AccountId> id = account_id_from_bytes(row.user_id);
  const std::optional<std::int64_t> updated = parse_utc_millis(row.updated_at);
  if (!id || !updated) {
    return store_failure(Kind::InvalidSchema);
  }
  return std::pair{*id, StoredPointBalance{row.balance, *updated}};
}

constexpr std::string_view kPointBalanceById =
    "SELECT user_id, balance, updated_at FROM point_accounts WHERE user_id = ?1";

// The present account with this id (its stored bytes) and its link-sync row; none when
// there is none. `source` is a connection or a lease (whose statement stays prepared).
template <class Source>
std::expected<std::optional<LinkSyncAccount>, AccountStoreError>
read_link_sync_account(Source& source, std::string_view id_bytes) {
  auto read = bound_statement(source, kLinkSyncAccountById, as_blob(id_bytes));
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  // The validator steps the statement that read holds, so read must stay in scope until the rows
  // have been taken out.
  auto accounts = validate_link_sync_credential_rows(statement_of(*read));
  if (!accounts) {
    return std::unexpected(std::move(accounts.error()));
  }
  // An empty result is a normal answer, not an error: it becomes an empty optional inside a
  // successful result.
  if (accounts->empty()) {
    return std::optional<LinkSyncAccount>{};
  }
  return std::optional<LinkSyncAccount>(std::move(accounts->front()));
}

// Source is a Connection or a ConnectionLease; both public overloads below come here, so the query
// and its checks are the same for either.
template <class Source>
std::expected<std::optional<StoredPointBalance>, AccountStoreError>
read_point_balance(Source& source, const AccountId& id) {
  const std::string id_bytes = account_id_bytes(id);
  auto rows = query_rows(source, kPointBalanceById, read_point_balance_row, as_blob(id_bytes));
  if (!rows) {
    return std::unexpected(std::move(rows.error()));
  }
  if (rows->empty()) {
    return std::optional<StoredPointBalance>{};
  }
  auto balance = balance_of(rows->front());
  if (!balance) {
    return std::unexpected(std::move(balance.error()));
  }
  return std::optional<StoredPointBalance>(balance->second);
}

// A cut section with the number of present accounts it left out.
std::expected<SnapshotSection<LinkSyncAccount>, AccountStoreError>
counted_cut(Connection& connection, SnapshotSection<LinkSyncAccount> section) {
  // The extra count query runs only for a cut section; a complete one is returned as it came.
  if (!section.cut) {
    return section;
  }
  auto present = query_int64(connection, kLinkSyncAccountCount);
  if (!present) {
    return store_failure(std::move(present.error()));
  }
  // With 1200 present accounts and 1000 rows, left_out is 200. The count comes from a later
  // statement than the rows, so it is not assumed to be the larger number: without the comparison,
  // a smaller count would wrap around in the unsigned subtraction.
  const auto all = static_cast<std::uint64_t>(std::max<std::int64_t>(*present, 0));
  section.left_out = all > section.rows.size() ? all - section.rows.size() : 0;
  return section;
}

} // namespace

std::expected<std::map<AccountId, StoredPointBalance>, AccountStoreError>
load_point_balances(const Database& database) {
  auto connection = database.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto rows = query_rows(*connection, kPointBalanceRows, read_point_balance_row);
  if (!rows) {
    return std::unexpected(std::move(rows.error()));
  }
  std::map<AccountId, StoredPointBalance> balances;
  for (const PointBalanceRow& row : *rows) {
    auto balance = balance_of(row);
    if (!balance) {
      return std::unexpected(std::move(balance.error()));
    }
    // insert keeps an entry that is already there, so the first row of an id would win over a
    // later one.
    balances.insert(std::move(*balance));
  }
  return balances;
}

std::expected<std::optional<StoredPointBalance>, AccountStoreError>
load_point_balance(const Database& database, const AccountId& id) {
  auto connection = database.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  return load_point_balance(*connection, id);
}

std::expected<std::optional<StoredPointBalance>, AccountStoreError>
load_point_balance(Connection& connection, const AccountId& id) {
  return read_point_balance(connection, id);
}

std::expected<std::optional<StoredPointBalance>, AccountStoreError>
load_point_balance(ConnectionLease& lease, const AccountId& id) {
  return read_point_balance(lease, id);
}

std::expected<std::map<AccountId, RegisteredAccountActivity>, AccountStoreError>
load_registered_activity(const Database& database) {
  auto connection = database.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto rows = query_rows(*connection, kOnlineRateRows, read_online_rate_row);
  if (!rows) {
    return std::unexpected(std::move(rows.error()));
  }
  std::map<AccountId, RegisteredAccountActivity> activity;
  for (OnlineRateRow& row : *rows) {
    // Only the id is checked here; the activity columns are passed on as the row reader delivered
    // them.
    const std::optional<AccountId> id = account_id_from_bytes(row.id);
    if (!id) {
      return store_failure(Kind::InvalidSchema);
    }
    activity.emplace(*id, RegisteredAccountActivity{std::move(row.last_ipv6), row.online_rate,
                                             row.rate_online, row.rate_updated_at});
  }
  return activity;
}

std::expected<std::optional<LinkSyncAccount>, AccountStoreError>
load_link_sync_account(const Database& database, const AccountId& id) {
  auto connection = database.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  // The helper receives a view of a temporary string, which lives until the call has returned.
  return read_link_sync_account(*connection, account_id_bytes(id));
}

std::expected<std::optional<LinkSyncAccount>, AccountStoreError>
load_link_sync_account(Connection& connection, const AccountId& id) {
  return read_link_sync_account(connection, account_id_bytes(id));
}

std::expected<std::optional<LinkSyncAccount>, AccountStoreError>
load_link_sync_account(ConnectionLease& lease, const AccountId& id) {
  return read_link_sync_account(lease, account_id_bytes(id));
}

// Fills the section in two passes over one connection: one lookup for each online id, then a
// listing by name for the remaining places. In both passes the section is marked cut only when
// another present account turns up while limit rows are already held, so exactly limit accounts
// make a full but uncut section.
std::expected<SnapshotSection<LinkSyncAccount>, AccountStoreError>
load_registered_snapshot_rows(const Database& database, std::uint16_t limit,
                              std::span<const AccountId> online) {
  auto connection = database.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  SnapshotSection<LinkSyncAccount> section;
  std::vector<AccountId> taken; // sorted: the ids already in the section
  {
    // Prepared once and bound again for each id, so the SQL is not compiled anew for every online
    // user.
    auto by_id = connection->prepare(kLinkSyncAccountById);
    if (!by_id) {
      return store_failure(std::move(by_id.error()));
    }
    for (const AccountId& id : online) {
      // One search does two jobs: it finds a repeated id, and otherwise gives the place where the
      // id keeps taken sorted. Nothing may change taken before the insert below, or the iterator
      // becomes invalid.
      const auto at = std::lower_bound(taken.begin(), taken.end(), id);
      if (at != taken.end() && *at == id) {
        continue; // a user online on several terminals
      }
      // SQLite refuses to bind parameters on a statement that has been stepped and not reset,
      // which is its state after an earlier id.
      by_id->reset();
      if (auto bound = by_id->bind_all(as_blob(account_id_bytes(id))); !bound) {
        return store_failure(std::move(bound.error()));
      }
      auto found = validate_link_sync_credential_rows(*by_id);
      if (!found) {
        return std::unexpected(std::move(found.error()));
      }
      if (found->empty()) {
        continue;
      }
      // Tested only after the lookup found an account. Tested earlier, an online id without a
      // present account could mark a section as cut that leaves nobody out.
      if (section.rows.size() == limit) {
        section.cut = true;
        return counted_cut(*connection, std::move(section));
      }
      // The id is recorded together with its row; the second pass relies on taken to avoid sending
      // an online account twice.
      taken.insert(at, id);
      section.rows.push_back(std::move(found->front()));
    }
  }
  // limit + 1 rows by name hold enough that are not online to fill the section and to
  // tell whether one more exists.
  auto by_name = bound_statement(*connection, kLinkSyncAccountListing, std::int64_t{limit} + 1);
  if (!by_name) {
    return std::unexpected(std::move(by_name.error()));
  }
  auto named = validate_link_sync_credential_rows(*by_name);
  if (!named) {
    return std::unexpected(std::move(named.error()));
  }
  // Example with limit 3, accounts A to E by name, and B and D online: the section starts as B, D,
  // and the listing gives A, B, C, D. A fills the last place, B is skipped as taken, and C finds
  // the section full and sets cut. The count of 5 then gives a left_out of 2.
  for (LinkSyncAccount& account : *named) {
    if (std::binary_search(taken.begin(), taken.end(), account.id)) {
      continue;
    }
    if (section.rows.size() == limit) {
      section.cut = true;
      break;
    }
    section.rows.push_back(std::move(account));
  }
  return counted_cut(*connection, std::move(section));
}

// To walk the pages, a caller passes the id of the last row it received as the next after.
std::expected<std::vector<LinkSyncAccount>, AccountStoreError>
load_link_sync_accounts_after(Connection& connection, const std::optional<AccountId>& after,
                              std::uint16_t limit) {
  const std::string from = after ? account_id_bytes(*after) : std::string();
  auto page = bound_statement(connection, kLinkSyncAccountsAfterId, as_blob(from),
                              std::int64_t{limit});
  if (!page) {
    return std::unexpected(std::move(page.error()));
  }
  return validate_link_sync_credential_rows(statement_of(*page));
}

std::expected<std::optional<LinkSyncAccount>, AccountStoreError>
touch_registered_notice(const Database& database, const RegisteredAccountKey& key) {
  // The lease outlives the inner call, so the transaction opened there has ended before the lease
  // is given up.
  auto lease = database.lease_connection();
  if (!lease) {
    return std::unexpected(std::move(lease.error()));
  }
  return touch_registered_notice(*lease, key);
}

// The name lookup, the update and the read-back share one transaction, which takes the write lock
// at its start, so no other connection can change the account between them. Every return before
// the commit, whether for an error or an unknown name, leaves the database unchanged.
std::expected<std::optional<LinkSyncAccount>, AccountStoreError>
touch_registered_notice(ConnectionLease& lease, const RegisteredAccountKey& key) {
  // Ends after the statements below, so they are reset before it rolls back or commits.
  auto transaction = Transaction::immediate(lease.connection());
  if (!transaction) {
    return store_failure(std::move(transaction.error()));
  }
  std::string id_bytes;
  // An id is used as given, without a lookup; whether it belongs to a present account shows only
  // in the read-back.
  if (const AccountId* id = std::get_if<AccountId>(&key)) {
    id_bytes = account_id_bytes(*id);
  } else {
    // A match here proves just that the name exists. Presence is tested later, by the EXISTS
    // clause of the update and by the read-back.
    auto lookup = prepare_bound(lease, "SELECT id FROM users WHERE username_key = ?1",
                                encoding::unicode_lowercase(std::get<std::string_view>(key)));
    if (!lookup) {
      return store_failure(std::move(lookup.error()));
    }
    auto found = (*lookup)->step();
    if (!found) {
      return store_failure(std::move(found.error()));
    }
    if (!*found) {
      return std::optional<LinkSyncAccount>{};
    }
    auto column = (*lookup)->read_blob(0);
    if (!column) {
      return store_failure(std::move(column.error()));
    }
    id_bytes = std::move(*column);
  }
  // The right-hand last_seen is the old value. With a clock at 1000, a stored 990 becomes 1000 and
  // a stored 1000 becomes 1001; if the clock has fallen back to 900, a stored 1000 still rises to
  // 1001. An account that is not present matches no row, which is not an error.
  if (auto done = execute(
          lease,
          "UPDATE user_link_sync SET last_seen = MAX(unixepoch(), last_seen + 1) WHERE user_id = "
          "?1 AND EXISTS (SELECT 1 FROM registration_presence WHERE registration_presence.user_id "
          "= ?1 AND registration_presence.present = 1)",
          as_blob(id_bytes));
      !done) {
    return store_failure(std::move(done.error()));
  }
  // Read after the update and on the same connection, so it sees the new last_seen although
  // nothing is committed yet.
  auto account = read_link_sync_account(lease, id_bytes);
  // This tests for a failed read, not for a missing account: an empty optional goes on to the
  // commit and is returned as "none".
  if (!account) {
    return account;
  }
  // The account is handed out only once the commit has succeeded, so a caller never announces a
  // last_seen that was not kept.
  if (auto committed = transaction->commit(); !committed) {
    return store_failure(std::move(committed.error()));
  }
  return account;
}

} // namespace kestrum
