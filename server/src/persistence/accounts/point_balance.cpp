#include "persistence/accounts/point_balance.hpp"

#include <algorithm>
#include <utility>

#include "core/utc_millis.hpp"
#include "core/uuid.hpp"
#include "persistence/activity/audit_events.hpp"
#include "persistence/sqlite/account_rows.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kPointAccountRowSql =
    "SELECT users.username, point_accounts.balance, COALESCE(registration_presence.present, 0) "
    "FROM point_accounts JOIN users ON users.id = point_accounts.user_id LEFT JOIN "
    "registration_presence ON registration_presence.user_id = point_accounts.user_id WHERE "
    "point_accounts.user_id = ?1";
constexpr std::string_view kPointUpdatedAtSql = "SELECT updated_at FROM point_accounts WHERE user_id = ?1";
constexpr std::string_view kPointBalanceRowSql =
    "SELECT balance, updated_at FROM point_accounts WHERE user_id = ?1";
constexpr std::string_view kPointUserNameSql = "SELECT username FROM users WHERE id = ?1";
constexpr std::string_view kWritePointBalanceSql =
    "UPDATE point_accounts SET balance = ?1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
    "WHERE user_id = ?2";
// Audit rows have no index but their time's, so the account is found in the details;
// the table holds the retention period's rows only.
constexpr std::string_view kPointAdjustmentsSql =
    "SELECT occurred_at, actor, COALESCE(json_extract(details_json, '$.delta'), 0), "
    "COALESCE(json_extract(details_json, '$.balance'), 0), "
    "COALESCE(json_extract(details_json, '$.reason'), '') FROM audit_events WHERE action = ?1 "
    "AND outcome = ?2 AND json_extract(details_json, '$.accountId') = ?3 ORDER BY id DESC LIMIT ?4";
constexpr std::string_view kWriteLinkedPointBalanceSql =
    "UPDATE point_accounts SET balance = ?1, updated_at = ?2 WHERE user_id = ?3";

PointError invalid_point_balance() { return PointError::of(PointError::Kind::InvalidStoredBalance); }

// The milliseconds of a stored update time; before 1970 is as invalid as garbage, since
// the epoch is the oldest version a balance can have.
std::expected<std::int64_t, PointError> stored_point_millis(std::string_view text) {
  const std::optional<std::int64_t> millis = parse_utc_millis(text);
  if (!millis || *millis < 0) {
    return std::unexpected(invalid_point_balance());
  }
  return *millis;
}

// `sql` with its one parameter, stepped onto its first row; none when there is none. On a
// lease the statement comes from, and goes back to, the connection's statement cache.
template <class Source, class Param>
auto first_point_row(Source& source, std::string_view sql, const Param& param)
    -> std::expected<std::optional<typename decltype(source.prepare(sql))::value_type>, PointError> {
  using Held = typename decltype(source.prepare(sql))::value_type;
  auto statement = source.prepare(sql);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto bound = statement_of(*statement).bind_all(param); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  auto stepped = statement_of(*statement).step();
  if (!stepped) {
    return std::unexpected(std::move(stepped.error()));
  }
  if (!*stepped) {
    return std::optional<Held>{};
  }
  return std::optional<Held>(std::move(*statement));
}

// Runs a balance write, which must change exactly the account's one row: true then.
template <class Source, class... Params>
std::expected<bool, PointError> write_point_row(Source& source, std::string_view sql,
                                                const Params&... params) {
  auto changed = execute_counted(source, sql, params...);
  if (!changed) {
    return std::unexpected(std::move(changed.error()));
  }
  if (*changed != 1) {
    return std::unexpected(invalid_point_balance());
  }
  return true;
}

template <class Source>
std::expected<PointAccountRow, PointError> account_row_of(Source& source, std::string_view user_id) {
  auto found = first_point_row(source, kPointAccountRowSql, as_blob(user_id));
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  if (!*found) {
    return std::unexpected(PointError::of(PointError::Kind::AccountNotFound));
  }
  const Statement& row = statement_of(**found);
  auto name = row.read_text(0);
  auto balance = row.read_int64(1);
  auto present = row.read_int64(2);
  if (!name || !balance || !present) {
    return std::unexpected(!name ? std::move(name.error())
                                 : (!balance ? std::move(balance.error()) : std::move(present.error())));
  }
  if (*present != 1) {
    return std::unexpected(PointError::of(PointError::Kind::AccountInactive));
  }
  return PointAccountRow{std::move(*name), *balance};
}

// The first column of `sql`'s first row, read by `read` (text or blob); none without a row.
template <auto read, class Source, class Param>
std::expected<std::optional<std::string>, PointError> first_column_of(Source& source,
                                                                      std::string_view sql,
                                                                      const Param& param) {
  auto found = first_point_row(source, sql, param);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  if (!*found) {
    return std::optional<std::string>{};
  }
  auto value = (statement_of(**found).*read)(0);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  return std::optional<std::string>(std::move(*value));
}

template <class Source>
std::expected<bool, PointError> write_balance_of(Source& source, std::string_view user_id,
                                                 std::int64_t old_balance, std::int64_t new_balance) {
  if (new_balance == old_balance) {
    return false;
  }
  return write_point_row(source, kWritePointBalanceSql, new_balance, as_blob(user_id));
}

} // namespace

std::expected<PointAccountRow, PointError> read_point_account_row(Connection& connection,
                                                                  std::string_view user_id) {
  return account_row_of(connection, user_id);
}

std::expected<PointAccountRow, PointError> read_point_account_row(ConnectionLease& lease,
                                                                  std::string_view user_id) {
  return account_row_of(lease, user_id);
}

std::expected<StoredPointBalance, PointError> read_point_balance_and_time(Connection& connection,
                                                                         std::string_view user_id) {
  auto row = read_point_account_row(connection, user_id);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  auto time = query_optional_text(connection, kPointUpdatedAtSql, as_blob(user_id));
  if (!time) {
    return std::unexpected(std::move(time.error()));
  }
  if (!*time) {
    return std::unexpected(PointError::of(PointError::Kind::AccountNotFound));
  }
  auto millis = stored_point_millis(**time);
  if (!millis) {
    return std::unexpected(std::move(millis.error()));
  }
  return StoredPointBalance{row->balance, *millis};
}

std::expected<std::optional<PointBalance>, PointError>
load_point_balance_row(Connection& connection, std::string_view user_id) {
  auto found = first_point_row(connection, kPointBalanceRowSql, as_blob(user_id));
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  if (!*found) {
    return std::optional<PointBalance>{};
  }
  auto balance = (*found)->read_int64(0);
  if (!balance) {
    return std::unexpected(std::move(balance.error()));
  }
  auto time = (*found)->read_text(1);
  if (!time) {
    return std::unexpected(std::move(time.error()));
  }
  return PointBalance{std::string(user_id), *balance, std::move(*time)};
}

std::expected<std::optional<std::string>, PointError> read_point_user_name(Connection& connection,
                                                                           std::string_view user_id) {
  auto name = query_optional_text(connection, kPointUserNameSql, as_blob(user_id));
  if (!name) {
    return std::unexpected(std::move(name.error()));
  }
  return std::move(*name);
}

std::expected<std::optional<std::string>, PointError> read_point_user_name(ConnectionLease& lease,
                                                                           std::string_view user_id) {
  return first_column_of<&Statement::read_text>(lease, kPointUserNameSql, as_blob(user_id));
}

std::expected<std::optional<std::string>, PointError>
find_point_account_id(Connection& connection, std::string_view username_key) {
  return first_column_of<&Statement::read_blob>(connection, kPresentAccountIdByKeySql, username_key);
}

std::expected<std::optional<std::string>, PointError>
find_point_account_id(ConnectionLease& lease, std::string_view username_key) {
  return first_column_of<&Statement::read_blob>(lease, kPresentAccountIdByKeySql, username_key);
}

std::expected<bool, PointError> write_point_balance(Connection& connection, std::string_view user_id,
                                                    std::int64_t old_balance,
                                                    std::int64_t new_balance) {
  return write_balance_of(connection, user_id, old_balance, new_balance);
}

std::expected<bool, PointError> write_point_balance(ConnectionLease& lease, std::string_view user_id,
                                                    std::int64_t old_balance,
                                                    std::int64_t new_balance) {
  return write_balance_of(lease, user_id, old_balance, new_balance);
}

std::string point_account_id_text(std::string_view user_id) {
  Uuid uuid;
  std::copy_n(user_id.begin(), std::min(user_id.size(), uuid.bytes.size()), uuid.bytes.begin());
  return uuid_hyphenated(uuid);
}

std::expected<std::vector<PointAdjustmentRecord>, PointError>
read_point_adjustments(Connection& connection, std::string_view user_id, std::int64_t limit) {
  auto statement = connection.prepare(kPointAdjustmentsSql);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto bound = statement->bind_all(audit_action_name(AuditAction::PointsBalanceAdjust),
                                       audit_outcome_word(AuditOutcome::Applied),
                                       point_account_id_text(user_id), limit);
      !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  std::vector<PointAdjustmentRecord> records;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) {
      return std::unexpected(std::move(stepped.error()));
    }
    if (!*stepped) {
      return records;
    }
    auto occurred_at = statement->read_text(0);
    auto actor = statement->read_text(1);
    auto delta = statement->read_int64(2);
    auto balance = statement->read_int64(3);
    auto reason = statement->read_text(4);
    if (!occurred_at || !actor || !delta || !balance || !reason) {
      return std::unexpected(invalid_point_balance());
    }
    records.push_back(PointAdjustmentRecord{std::move(*occurred_at), std::move(*actor), *delta,
                                            *balance, std::move(*reason)});
  }
}

std::expected<bool, PointError> store_linked_balance(Connection& connection,
                                                     std::string_view user_id, bool force,
                                                     std::int64_t balance,
                                                     std::int64_t remote_millis) {
  auto local = read_point_balance_and_time(connection, user_id);
  if (!local) {
    return std::unexpected(std::move(local.error()));
  }
  const StoredPointBalance remote{balance, remote_millis};
  if (*local == remote || (!force && !linked_balance_is_newer(*local, remote))) {
    return false;
  }
  const std::optional<std::string> text =
      remote_millis < 0 ? std::nullopt : format_utc_millis(remote_millis);
  if (!text) {
    return std::unexpected(invalid_point_balance());
  }
  return write_point_row(connection, kWriteLinkedPointBalanceSql, balance, *text, as_blob(user_id));
}

} // namespace kestrum
