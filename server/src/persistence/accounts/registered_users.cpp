/*
 * Answers questions about stored accounts by running one SELECT per call and turning its rows into
 * checked, owned values. The statements written here sit at the top, and a public function pairs a
 * statement with a reader callback. That pair mostly goes through read_first_row or read_all_rows,
 * which lease a connection and hand it to the shared query helpers, while query_count and
 * load_recovery_address(db, id) open a connection instead. Readers address columns by position, so
 * a SELECT list and its reader must change together. Raw numbers become domain types only after
 * their checks pass, and no state is kept between calls.
 */
#include "persistence/accounts/registered_users.hpp"

#include <utility>

#include "persistence/accounts/account_row_checks.hpp"
#include "persistence/sqlite/column_reader.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

// The presence join is an inner one, so an unregistered account gives no row at all. The two LEFT
// JOINs keep an account whose side rows are missing and give NULLs for them, which
// check_registered_user then reports as errors. With inner joins such a damaged account would look
// as if it did not exist.
constexpr std::string_view kRegisteredUserByKey =
    "SELECT users.id, users.username, users.username_key_version, users.level, "
    "user_state.generic_wallop_preference, user_link_sync.downloads, user_link_sync.uploads, "
    "user_link_sync.state_bits FROM users JOIN registration_presence ON "
    "registration_presence.user_id = users.id LEFT JOIN user_state ON user_state.user_id = "
    "users.id LEFT JOIN user_link_sync ON user_link_sync.user_id = users.id WHERE "
    "users.username_key = ?1 AND registration_presence.present = 1";
constexpr std::string_view kAccountEnabled =
    "SELECT users.enabled FROM users JOIN registration_presence ON registration_presence.user_id "
    "= users.id WHERE users.id = ?1 AND registration_presence.present = 1";
constexpr std::string_view kAccountLevel =
    "SELECT users.level FROM users JOIN registration_presence ON registration_presence.user_id = "
    "users.id WHERE users.id = ?1 AND registration_presence.present = 1";
// There is no presence condition here, and the LEFT JOIN gives one row with two NULLs for a user
// without link-sync data. The IPv6 column comes first.
constexpr std::string_view kLastAddresses =
    "SELECT user_link_sync.last_ipv6, user_link_sync.last_ipv4 FROM users LEFT JOIN "
    "user_link_sync ON user_link_sync.user_id = users.id WHERE users.username_key = ?1";
// Here user_link_sync is an inner join, unlike in kRegisteredUserByKey: an account without that
// row is simply not found, and the reader can read the address and time as plain integers.
constexpr std::string_view kAccountSummaryByKey =
    "SELECT users.username, users.level, user_link_sync.last_ipv4, user_link_sync.last_seen FROM "
    "users JOIN registration_presence ON registration_presence.user_id = users.id JOIN "
    "user_link_sync ON user_link_sync.user_id = users.id WHERE users.username_key = ?1 AND "
    "registration_presence.present = 1";
constexpr std::string_view kCountRegisteredBelowLevel =
    "SELECT COUNT(*) FROM users JOIN registration_presence ON registration_presence.user_id = "
    "users.id WHERE registration_presence.present = 1 AND users.level < ?1";

// The first row of `sql` with `params` bound, read by `read` (as find_first_row) on a
// leased connection; none when it has no row.
template <class Reader, class... Params>
auto read_first_row(const Database& db, std::string_view sql, Reader read, const Params&... params)
    -> decltype(find_first_row(std::declval<ConnectionLease&>(), sql, read, params...)) {
  // The lease is local and ends with this function, so `read` has to return owned values and
  // nothing that points into the row.
  auto lease = db.lease_connection();
  if (!lease) {
    return std::unexpected(std::move(lease.error()));
  }
  return find_first_row(*lease, sql, read, params...);
}

// Every row of `sql` (which takes no parameters) read with `read_row`, in order, on a
// leased connection.
template <class Reader>
auto read_all_rows(const Database& db, std::string_view sql, Reader read_row)
    -> decltype(collect_rows(std::declval<Statement&>(), read_row)) {
  auto lease = db.lease_connection();
  if (!lease) {
    return std::unexpected(std::move(lease.error()));
  }
  return query_rows(*lease, sql, read_row);
}

// Reader for statements whose first column is the single integer wanted; is_account_enabled and
// load_user_level share it.
std::expected<std::int64_t, SqliteError> read_int64_column(const Statement& row) {
  return row.read_int64(0);
}

// The single integer `sql` answers, on a connection of its own.
template <class... Params>
std::expected<std::int64_t, AccountStoreError> query_count(const Database& db, std::string_view sql,
                                                           const Params&... params) {
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto count = query_int64(*connection, sql, params...);
  if (!count) {
    return std::unexpected(AccountStoreError(std::move(count.error())));
  }
  return *count;
}

// The columns of kRegisteredUserByKey as stored, before any check.
struct RegisteredUserColumns {
  // Raw blob bytes; their length is not checked until account_id_from_bytes turns them into an
  // AccountId.
  std::string id;
  std::string username;
  std::int64_t key_version = 0;
  std::int64_t level = 0;
  // This and the three fields below are optional because they come from the LEFT JOINed tables,
  // where a missing row reads as NULL.
  std::optional<std::string> wallop_preference;
  std::optional<std::int64_t> downloads;
  std::optional<std::int64_t> uploads;
  std::optional<std::int64_t> state_bits;
};

// Checks stop at the first failure, so their order decides which error the caller sees. A row with
// key version 2 and level 9 gives InvalidSchema, because the version is tested before the level.
// Moving a check changes the reported error even when the set of accepted rows stays the same.
std::expected<RegisteredUserRecord, AccountStoreError>
check_registered_user(RegisteredUserColumns columns) {
  RegisteredUserRecord record;
  if (columns.key_version != 1) {
    return store_failure(Kind::InvalidSchema);
  }
  // An empty optional compares unequal to both words, so a NULL preference reaches the final
  // branch without a test of its own.
  if (columns.wallop_preference == "hidden") {
    record.generic_wallop_preference = WallopPreference::Hidden;
  } else if (columns.wallop_preference == "visible") {
    record.generic_wallop_preference = WallopPreference::Visible;
  } else {
    return store_failure(Kind::InvalidWallopPreference);
  }
  const auto id = account_id_from_bytes(columns.id);
  if (!id) {
    return store_failure(Kind::InvalidStoredAccount);
  }
  record.id = *id;
  const auto level = user_level_from_number(columns.level);
  if (!level) {
    return store_failure(Kind::InvalidStoredAccount);
  }
  record.level = *level;
  auto state_bits = stored_link_sync_counter(columns.state_bits);
  if (!state_bits) {
    return std::unexpected(std::move(state_bits.error()));
  }
  auto downloads = stored_link_sync_counter(columns.downloads);
  if (!downloads) {
    return std::unexpected(std::move(downloads.error()));
  }
  auto uploads = stored_link_sync_counter(columns.uploads);
  if (!uploads) {
    return std::unexpected(std::move(uploads.error()));
  }
  record.state_bits = *state_bits;
  record.downloads = *downloads;
  record.uploads = *uploads;
  record.username = std::move(columns.username);
  return record;
}

} // namespace

std::expected<std::optional<RegisteredUserRecord>, AccountStoreError>
load_registered_user(const Database& db, std::string_view username_key) {
  // Leases a connection just for this call and lets the other overload do the work, so both share
  // one reader and one set of checks.
  auto lease = db.lease_connection();
  if (!lease) {
    return std::unexpected(std::move(lease.error()));
  }
  return load_registered_user(*lease, username_key);
}

std::expected<std::optional<RegisteredUserRecord>, AccountStoreError>
load_registered_user(ConnectionLease& lease, std::string_view username_key) {
  const auto read =
      [](const Statement& row) -> std::expected<RegisteredUserRecord, AccountStoreError> {
    ColumnReader r(row);
    RegisteredUserColumns columns;
    // The indexes follow the SELECT list of kRegisteredUserByKey, not the order of these lines:
    // the name is column 1 although it is read fifth.
    columns.id = r.blob(0);
    columns.key_version = r.integer(2);
    columns.level = r.integer(3);
    columns.wallop_preference = r.optional_text(4);
    columns.username = r.text(1);
    columns.downloads = r.optional_integer(5);
    columns.uploads = r.optional_integer(6);
    columns.state_bits = r.optional_integer(7);
    // The reader's own column errors are settled first; check_registered_user only sees a row
    // whose columns were all read successfully.
    auto converted = r.finish<RegisteredUserColumns, AccountStoreError>(std::move(columns));
    if (!converted) {
      return std::unexpected(std::move(converted.error()));
    }
    return check_registered_user(std::move(*converted));
  };
  return find_first_row(lease, kRegisteredUserByKey, read, username_key);
}

std::expected<bool, AccountStoreError> is_account_enabled(const Database& db, const AccountId& id) {
  // The id is bound as a blob because the column holds blobs. SQLite never treats a text value as
  // equal to a blob, so binding the same bytes as text would match no row.
  const std::string id_bytes = account_id_bytes(id);
  auto enabled = read_first_row(db, kAccountEnabled, read_int64_column, as_blob(id_bytes));
  if (!enabled) {
    return std::unexpected(std::move(enabled.error()));
  }
  // The outer layer tells failure from success and the inner one tells whether a row was found.
  // has_value() has to come first, since the second dereference needs a row.
  return enabled->has_value() && **enabled == 1;
}

std::expected<std::optional<UserLevel>, AccountStoreError> load_user_level(const Database& db,
                                                                           const AccountId& id) {
  const std::string id_bytes = account_id_bytes(id);
  auto stored = read_first_row(db, kAccountLevel, read_int64_column, as_blob(id_bytes));
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // No row is a successful answer that holds an empty optional, which keeps it apart from the
  // error returned for a level that cannot be converted.
  if (!*stored) {
    return std::optional<UserLevel>();
  }
  const auto level = user_level_from_number(**stored);
  if (!level) {
    return store_failure(Kind::InvalidStoredAccount);
  }
  return level;
}

std::expected<std::optional<std::string>, AccountStoreError>
load_recovery_address(const Database& db, const AccountId& id) {
  // Opens a connection of its own and passes it, with the raw id bytes, to the overload that works
  // on a connection.
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  return load_recovery_address(*connection, account_id_bytes(id));
}

std::expected<StoredLastAddresses, AccountStoreError>
load_last_addresses(const Database& db, std::string_view username_key) {
  const auto read =
      [](const Statement& row) -> std::expected<StoredLastAddresses, AccountStoreError> {
    ColumnReader r(row);
    const std::optional<std::string> ipv6 = r.optional_text(0);
    const std::optional<std::int64_t> ipv4 = r.optional_integer(1);
    // Column errors are collected in the reader, so they must be looked at before either value is
    // used.
    if (r.error()) {
      return std::unexpected(AccountStoreError(*r.error()));
    }
    // The arguments go in the opposite order to the columns: IPv4 first, then IPv6.
    return convert_stored_last_addresses(ipv4, ipv6);
  };
  auto addresses = read_first_row(db, kLastAddresses, read, username_key);
  if (!addresses) {
    return std::unexpected(std::move(addresses.error()));
  }
  // A name without a user row becomes a default StoredLastAddresses here, so callers of this
  // function do not have to tell that case from an account with no stored address.
  return addresses->value_or(StoredLastAddresses{});
}

// This listing and the two after it only pair a shared statement with the row reader made for its
// columns. The order of the result is the order in which the statement yields its rows.
std::expected<std::vector<std::string>, AccountStoreError>
list_friend_account_names(const Database& db) {
  return read_all_rows(db, kFriendAccountNames, read_username_row);
}

std::expected<std::vector<ClientSoftwareStat>, AccountStoreError>
list_client_software_stats(const Database& db) {
  return read_all_rows(db, kClientSoftwareStats, read_client_software_stat);
}

std::expected<std::vector<std::string>, AccountStoreError>
list_ipv6_shaped_user_names(const Database& db) {
  return read_all_rows(db, kColonUsernames, read_username_row);
}

std::expected<std::optional<AccountSummary>, AccountStoreError>
load_account_summary(const Database& db, std::string_view username_key) {
  const auto read = [](const Statement& row) -> std::expected<AccountSummary, AccountStoreError> {
    ColumnReader r(row);
    std::string username = r.text(0);
    const std::int64_t level = r.integer(1);
    const std::int64_t last_ipv4 = r.integer(2);
    const std::int64_t last_seen = r.integer(3);
    if (r.error()) {
      return std::unexpected(AccountStoreError(*r.error()));
    }
    const auto checked_level = user_level_from_number(level);
    if (!checked_level) {
      return store_failure(Kind::InvalidStoredAccount);
    }
    // Negative values are refused before the casts below, since -1 would otherwise turn into
    // 18446744073709551615. The level is tested earlier, so a row with both a bad level and a
    // negative time reports InvalidStoredAccount.
    if (last_ipv4 < 0 || last_seen < 0) {
      return store_failure(Kind::InvalidSchema);
    }
    return AccountSummary{std::move(username), *checked_level,
                          static_cast<std::uint64_t>(last_ipv4),
                          static_cast<std::uint64_t>(last_seen)};
  };
  return read_first_row(db, kAccountSummaryByKey, read, username_key);
}

std::expected<std::uint64_t, AccountStoreError> count_registered_below_level(const Database& db,
                                                                             UserLevel level) {
  // The comparison in the statement is strict: for a level numbered 3 it counts accounts stored
  // with 0, 1 or 2, and not those at 3.
  auto count =
      query_count(db, kCountRegisteredBelowLevel, static_cast<std::int64_t>(user_level_number(level)));
  if (!count) {
    return std::unexpected(std::move(count.error()));
  }
  // Keeps the cast to unsigned below within range.
  if (*count < 0) {
    return store_failure(Kind::InvalidStoredAccount);
  }
  return static_cast<std::uint64_t>(*count);
}

std::expected<std::vector<PresentAccount>, AccountStoreError>
list_present_accounts(const Database& db) {
  // The rows are first read with raw level numbers and then converted in a second pass. One level
  // that cannot be converted drops the whole list, so a caller never gets a partial one.
  auto rows = read_all_rows(db, kUserLevelRows, read_user_level_row);
  if (!rows) {
    return std::unexpected(std::move(rows.error()));
  }
  std::vector<PresentAccount> accounts;
  accounts.reserve(rows->size());
  // A non-const reference, so that each name can be moved out of the temporary rows instead of
  // copied.
  for (UserLevelRow& row : *rows) {
    const auto level = user_level_from_number(row.level);
    if (!level) {
      return store_failure(Kind::InvalidStoredAccount);
    }
    accounts.push_back({std::move(row.username), *level});
  }
  return accounts;
}

} // namespace kestrum
