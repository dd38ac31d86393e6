#include "persistence/sqlite/account_rows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/network_address.hpp"
#include "persistence/sqlite/column_reader.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

constexpr std::string_view kAccountPresence =
    "SELECT users.id, registration_presence.present, users.level, users.password_kind FROM users "
    "JOIN registration_presence ON registration_presence.user_id = users.id WHERE "
    "users.username_key = ?1";
constexpr std::string_view kStoredCredential =
    "SELECT users.password_hash, users.password_kind, user_link_sync.credential_encoding, "
    "user_link_sync.password_ciphertext FROM "
    "users JOIN registration_presence ON registration_presence.user_id = users.id JOIN "
    "user_link_sync ON user_link_sync.user_id = users.id WHERE users.id = ?1 AND "
    "registration_presence.present = 1";
constexpr std::string_view kAccountIdByKey = "SELECT id FROM users WHERE username_key = ?1";
constexpr std::string_view kRecoveryAddress =
    "SELECT address FROM account_recovery_emails WHERE user_id = ?1";

// Columns 0 to 16: the link-sync select list.
LinkSyncAccountRow read_link_sync_columns(ColumnReader& r) {
  LinkSyncAccountRow row;
  LinkSyncCounters& c = row.counters;
  r.columns(0, blob_field(row.id), row.username, blob_field(row.password_ciphertext),
            row.password_kind, row.credential_encoding, row.level, c.downloads, c.uploads,
            c.last_ipv4, c.last_seen, c.state_bits, row.created, row.created_by, row.last_set_by,
            row.changed_at, row.claimed_at, row.registered_at);
  return row;
}

} // namespace

std::expected<std::string, AccountStoreError> read_blob_column(const Statement& row) {
  ColumnReader r(row);
  std::string bytes = r.blob(0);
  return r.finish<std::string, AccountStoreError>(std::move(bytes));
}

std::expected<std::optional<std::string>, AccountStoreError>
read_optional_text_column(const Statement& row) {
  ColumnReader r(row);
  std::optional<std::string> text = r.optional_text(0);
  return r.finish<std::optional<std::string>, AccountStoreError>(std::move(text));
}

std::expected<std::string, AccountStoreError> read_text_column(const Statement& row) {
  ColumnReader r(row);
  std::string text = r.text(0);
  return r.finish<std::string, AccountStoreError>(std::move(text));
}

std::optional<AccountId> account_id_from_bytes(std::string_view bytes) noexcept {
  AccountId id{};
  if (bytes.size() != id.size()) {
    return std::nullopt;
  }
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

std::string account_id_bytes(const AccountId& id) {
  return std::string(id.begin(), id.end());
}

std::expected<LinkSyncAccountRow, AccountStoreError>
read_link_sync_account_row(const Statement& row) {
  ColumnReader r(row);
  LinkSyncAccountRow read = read_link_sync_columns(r);
  return r.finish<LinkSyncAccountRow, AccountStoreError>(std::move(read));
}

std::expected<RegisteredUserListRow, AccountStoreError>
read_registered_user_list_row(const Statement& row) {
  return read_row<RegisteredUserListRow, AccountStoreError>(
      row, [](ColumnReader& r, RegisteredUserListRow& read) {
        r.columns(0, read.username_key, read.hex_id, blob_field(read.id), read.username, read.level,
                  read.point_balance, read.friend_account, read.last_ipv6, read.last_seen,
                  read.last_ipv4, read.state_bits, read.downloads, read.uploads,
                  read.credential_encoding, blob_field(read.password_ciphertext), read.online_rate);
      });
}

std::expected<OnlineRateRow, AccountStoreError> read_online_rate_row(const Statement& row) {
  return read_row<OnlineRateRow, AccountStoreError>(row, [](ColumnReader& r, OnlineRateRow& read) {
    r.columns(0, blob_field(read.id), read.last_ipv6, read.online_rate, read.rate_online,
              read.rate_updated_at);
  });
}

std::expected<PointBalanceRow, AccountStoreError> read_point_balance_row(const Statement& row) {
  return read_row<PointBalanceRow, AccountStoreError>(
      row, [](ColumnReader& r, PointBalanceRow& read) {
        r.columns(0, blob_field(read.user_id), read.balance, read.updated_at);
      });
}

std::expected<UserLevelRow, AccountStoreError> read_user_level_row(const Statement& row) {
  return read_row<UserLevelRow, AccountStoreError>(
      row, [](ColumnReader& r, UserLevelRow& read) { r.columns(0, read.username, read.level); });
}

std::expected<std::string, AccountStoreError> read_username_row(const Statement& row) {
  return read_text_column(row);
}

std::expected<std::set<std::string>, AccountStoreError>
collect_absent_account_ids(Statement& statement) {
  return collect_row_set(statement, read_blob_column);
}

std::expected<std::optional<std::string>, AccountStoreError>
find_account_id_by_key(Connection& connection, std::string_view username_key) {
  return find_first_row(connection, kAccountIdByKey, read_blob_column, username_key);
}

std::expected<std::optional<std::string>, AccountStoreError>
find_present_account_id_by_key(Connection& connection, std::string_view username_key) {
  return find_first_row(connection, kPresentAccountIdByKeySql, read_blob_column, username_key);
}

std::expected<std::optional<std::string>, AccountStoreError>
load_recovery_address(Connection& connection, std::string_view account_id) {
  return find_first_row(connection, kRecoveryAddress, read_text_column, as_blob(account_id));
}

std::expected<std::optional<AccountPresenceRow>, AccountStoreError>
load_account_presence(Connection& connection, std::string_view username_key) {
  return find_first_row(
      connection, kAccountPresence,
      [](const Statement& row) -> std::expected<AccountPresenceRow, AccountStoreError> {
        return read_row<AccountPresenceRow, AccountStoreError>(
            row, [](ColumnReader& r, AccountPresenceRow& read) {
              r.columns(0, blob_field(read.id), read.present, read.level, read.password_kind);
            });
      },
      username_key);
}

std::expected<std::optional<StoredCredentialRow>, AccountStoreError>
load_stored_credential(Connection& connection, std::string_view account_id) {
  return find_first_row(
      connection, kStoredCredential,
      [](const Statement& row) -> std::expected<StoredCredentialRow, AccountStoreError> {
        return read_row<StoredCredentialRow, AccountStoreError>(
            row, [](ColumnReader& r, StoredCredentialRow& read) {
              r.columns(0, read.password_hash, read.password_kind, read.credential_encoding,
                        blob_field(read.sealed));
            });
      },
      as_blob(account_id));
}

std::expected<StoredLastAddresses, AccountStoreError>
convert_stored_last_addresses(std::optional<std::int64_t> last_ipv4,
                              const std::optional<std::string>& last_ipv6) {
  StoredLastAddresses addresses;
  const std::int64_t value = last_ipv4.value_or(0);
  if (value < 0) {
    return std::unexpected(AccountStoreError::of(Kind::InvalidSchema));
  }
  if (value > 0xFFFFFFFFLL) {
    return std::unexpected(AccountStoreError::of(Kind::InvalidStoredAccount));
  }
  if (value != 0) {
    addresses.ipv4 = fmt::format("{}.{}.{}.{}", value & 255, (value >> 8) & 255,
                                 (value >> 16) & 255, (value >> 24) & 255);
  }
  if (last_ipv6 && parse_ipv6_address(*last_ipv6)) {
    addresses.ipv6 = *last_ipv6;
  }
  return addresses;
}

} // namespace kestrum
