#include "persistence/account_rows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/network_address.hpp"
#include "persistence/column_reader.hpp"

namespace kestrum {
namespace {

using Kind = AccountStoreError::Kind;

constexpr std::string_view kExistingAccount =
    "SELECT users.id, users.username, user_link_sync.password_ciphertext, users.password_kind, "
    "user_link_sync.credential_encoding, users.level, user_link_sync.downloads, "
    "user_link_sync.uploads, user_link_sync.last_ipv4, user_link_sync.last_seen, "
    "user_link_sync.state_bits, user_link_sync.created, user_link_sync.created_by, "
    "user_link_sync.last_set_by, registration_presence.present, users.deleted_at FROM users JOIN "
    "user_link_sync ON user_link_sync.user_id = users.id JOIN registration_presence ON "
    "registration_presence.user_id = users.id WHERE users.username_key = ?1";
constexpr std::string_view kAccountPresence =
    "SELECT users.id, registration_presence.present, users.level, users.password_kind FROM users "
    "JOIN registration_presence ON registration_presence.user_id = users.id WHERE "
    "users.username_key = ?1";
constexpr std::string_view kStoredCredential =
    "SELECT users.password_hash, users.password_kind, user_link_sync.credential_encoding FROM "
    "users JOIN registration_presence ON registration_presence.user_id = users.id JOIN "
    "user_link_sync ON user_link_sync.user_id = users.id WHERE users.id = ?1 AND "
    "registration_presence.present = 1";
constexpr std::string_view kAccountIdByKey = "SELECT id FROM users WHERE username_key = ?1";
constexpr std::string_view kRecoveryAddress =
    "SELECT address FROM account_recovery_emails WHERE user_id = ?1";

// Columns 0 to 13: the link-sync select list.
LinkSyncAccountRow read_link_sync_columns(ColumnReader& r) {
  LinkSyncAccountRow row;
  row.id = r.blob(0);
  row.username = r.text(1);
  row.password_ciphertext = r.optional_blob(2);
  row.password_kind = r.text(3);
  row.credential_encoding = r.text(4);
  row.level = r.integer(5);
  row.downloads = r.integer(6);
  row.uploads = r.integer(7);
  row.last_ipv4 = r.integer(8);
  row.last_seen = r.integer(9);
  row.state_bits = r.integer(10);
  row.created = r.integer(11);
  row.created_by = r.text(12);
  row.last_set_by = r.text(13);
  return row;
}

// Prepares `sql` with the one parameter, steps once and reads the first row with
// `read`; none when there is no row.
template <class Reader, class Param>
auto lookup(Connection& connection, std::string_view sql, const Param& param, Reader&& read)
    -> std::expected<
        std::optional<typename std::invoke_result_t<Reader&, const Statement&>::value_type>,
        AccountStoreError> {
  using Row = typename std::invoke_result_t<Reader&, const Statement&>::value_type;
  auto statement = connection.prepare(sql);
  if (!statement) {
    return std::unexpected(AccountStoreError(std::move(statement.error())));
  }
  if (auto bound = statement->bind_all(param); !bound) {
    return std::unexpected(AccountStoreError(std::move(bound.error())));
  }
  auto stepped = statement->step();
  if (!stepped) {
    return std::unexpected(AccountStoreError(std::move(stepped.error())));
  }
  if (!*stepped) {
    return std::optional<Row>();
  }
  auto row = read(std::as_const(*statement));
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  return std::optional<Row>(std::move(*row));
}

std::expected<std::string, AccountStoreError> read_blob_column(const Statement& row) {
  ColumnReader r(row);
  std::string bytes = r.blob(0);
  return r.finish<std::string, AccountStoreError>(std::move(bytes));
}

std::expected<std::string, AccountStoreError> read_text_column(const Statement& row) {
  ColumnReader r(row);
  std::string text = r.text(0);
  return r.finish<std::string, AccountStoreError>(std::move(text));
}

} // namespace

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
  ColumnReader r(row);
  RegisteredUserListRow read;
  read.username_key = r.text(0);
  read.hex_id = r.text(1);
  read.id = r.blob(2);
  read.username = r.text(3);
  read.level = r.integer(4);
  read.point_balance = r.optional_integer(5);
  read.friend_account = r.boolean(6);
  read.last_ipv6 = r.optional_text(7);
  read.last_seen = r.optional_integer(8);
  read.last_ipv4 = r.optional_integer(9);
  read.state_bits = r.optional_integer(10);
  read.downloads = r.optional_integer(11);
  read.uploads = r.optional_integer(12);
  read.credential_encoding = r.optional_text(13);
  read.password_ciphertext = r.optional_blob(14);
  read.online_rate = r.optional_real(15);
  return r.finish<RegisteredUserListRow, AccountStoreError>(std::move(read));
}

std::expected<OnlineRateRow, AccountStoreError> read_online_rate_row(const Statement& row) {
  ColumnReader r(row);
  OnlineRateRow read;
  read.id = r.blob(0);
  read.last_ipv6 = r.optional_text(1);
  read.online_rate = r.optional_real(2);
  read.rate_online = r.optional_integer(3);
  read.rate_updated_at = r.optional_integer(4);
  return r.finish<OnlineRateRow, AccountStoreError>(std::move(read));
}

std::expected<PointBalanceRow, AccountStoreError> read_point_balance_row(const Statement& row) {
  ColumnReader r(row);
  PointBalanceRow read;
  read.user_id = r.blob(0);
  read.balance = r.integer(1);
  read.updated_at = r.text(2);
  return r.finish<PointBalanceRow, AccountStoreError>(std::move(read));
}

std::expected<UserLevelRow, AccountStoreError> read_user_level_row(const Statement& row) {
  ColumnReader r(row);
  UserLevelRow read;
  read.username = r.text(0);
  read.level = r.integer(1);
  return r.finish<UserLevelRow, AccountStoreError>(std::move(read));
}

std::expected<PresentUserRow, AccountStoreError> read_present_user_row(const Statement& row) {
  ColumnReader r(row);
  PresentUserRow read;
  read.username_key = r.text(0);
  read.username = r.text(1);
  read.level = r.integer(2);
  return r.finish<PresentUserRow, AccountStoreError>(std::move(read));
}

std::expected<std::string, AccountStoreError> read_username_row(const Statement& row) {
  return read_text_column(row);
}

std::expected<std::set<std::string>, AccountStoreError>
collect_absent_account_ids(Statement& statement) {
  auto ids = collect_rows(statement, read_blob_column);
  if (!ids) {
    return std::unexpected(std::move(ids.error()));
  }
  return std::set<std::string>(std::make_move_iterator(ids->begin()),
                               std::make_move_iterator(ids->end()));
}

std::expected<std::optional<std::string>, AccountStoreError>
find_account_id_by_key(Connection& connection, std::string_view username_key) {
  return lookup(connection, kAccountIdByKey, username_key, read_blob_column);
}

std::expected<std::optional<std::string>, AccountStoreError>
load_recovery_address(Connection& connection, std::string_view account_id) {
  return lookup(connection, kRecoveryAddress, as_blob(account_id), read_text_column);
}

std::expected<std::optional<ExistingAccountRow>, AccountStoreError>
load_existing_account(Connection& connection, std::string_view username_key) {
  return lookup(connection, kExistingAccount, username_key,
                [](const Statement& row) -> std::expected<ExistingAccountRow, AccountStoreError> {
                  ColumnReader r(row);
                  ExistingAccountRow read;
                  read.account = read_link_sync_columns(r);
                  read.present = r.integer(14);
                  read.deleted_at = r.integer(15);
                  return r.finish<ExistingAccountRow, AccountStoreError>(std::move(read));
                });
}

std::expected<std::optional<AccountPresenceRow>, AccountStoreError>
load_account_presence(Connection& connection, std::string_view username_key) {
  return lookup(connection, kAccountPresence, username_key,
                [](const Statement& row) -> std::expected<AccountPresenceRow, AccountStoreError> {
                  ColumnReader r(row);
                  AccountPresenceRow read;
                  read.id = r.blob(0);
                  read.present = r.integer(1);
                  read.level = r.integer(2);
                  read.password_kind = r.text(3);
                  return r.finish<AccountPresenceRow, AccountStoreError>(std::move(read));
                });
}

std::expected<std::optional<StoredCredentialRow>, AccountStoreError>
load_stored_credential(Connection& connection, std::string_view account_id) {
  return lookup(connection, kStoredCredential, as_blob(account_id),
                [](const Statement& row) -> std::expected<StoredCredentialRow, AccountStoreError> {
                  ColumnReader r(row);
                  StoredCredentialRow read;
                  read.password_hash = r.text(0);
                  read.password_kind = r.text(1);
                  read.credential_encoding = r.text(2);
                  return r.finish<StoredCredentialRow, AccountStoreError>(std::move(read));
                });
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
