#include "persistence/links/linked_account_extras.hpp"

#include <algorithm>
#include <utility>

#include "core/unix_time.hpp"
#include "persistence/accounts/online_rate.hpp"
#include "persistence/accounts/point_balance.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kRemoteRateSql =
    "INSERT OR REPLACE INTO user_online_rates (user_id, online_rate, rate_online, rate_updated_at) "
    "SELECT user_id, ?2, ?3, ?4 FROM registration_presence WHERE user_id = ?1 AND present = 1";
constexpr std::string_view kClearAddressSql =
    "UPDATE user_link_sync SET last_ipv6 = NULL WHERE user_id = ?1";
constexpr std::string_view kSetAddressSql =
    "UPDATE user_link_sync SET last_ipv6 = ?1 WHERE user_id = ?2";

std::unexpected<AccountStoreError> extras_failure(SqliteError error) {
  return std::unexpected(AccountStoreError(std::move(error)));
}

// The remote rate replaces the local one only when it is the larger once both are
// brought to the present; the local state goes on, since this server knows whether the
// user is online here.
std::expected<void, AccountStoreError> merge_remote_rate(Connection& connection,
                                                         std::string_view user_id,
                                                         const LinkedOnlineRate& remote,
                                                         std::int64_t now) {
  auto days = load_online_rate_settings(connection);
  if (!days) {
    return std::unexpected(std::move(days.error()));
  }
  auto local = read_user_online_rate(connection, user_id);
  if (!local) {
    return std::unexpected(std::move(local.error()));
  }
  const double remote_now =
      project_stored_online_rate(remote.rate, remote.online ? 1 : 0, remote.updated_at, now, *days);
  std::int64_t state = 0;
  std::int64_t at = now;
  if (*local) {
    const StoredRate& row = **local;
    const double local_now =
        project_stored_online_rate(row.rate, row.online, row.updated_at, now, *days);
    if (!(remote_now > local_now)) {
      return {};
    }
    state = row.online;
    at = std::max(now, row.updated_at);
  }
  if (auto ran = execute(connection, kRemoteRateSql, as_blob(user_id), remote_now, state, at);
      !ran) {
    return extras_failure(std::move(ran.error()));
  }
  return {};
}

// The account store's error for a failed balance write: store failures pass through,
// a balance the point statements refuse is an account the store cannot take.
AccountStoreError account_error_of(PointError error) {
  if (error.kind == PointError::Kind::Persistence) {
    return std::move(error.persistence);
  }
  if (error.kind == PointError::Kind::Storage) {
    return AccountStoreError(std::move(error.storage));
  }
  return AccountStoreError::of(AccountStoreError::Kind::InvalidStoredAccount);
}

} // namespace

std::expected<bool, AccountStoreError>
apply_linked_account_extras(Connection& connection, std::string_view user_id,
                            const LinkedAccountExtras& extras, bool take_address, bool reset) {
  return apply_linked_account_extras(connection, user_id, extras, take_address, reset,
                                     unix_time_now_secs());
}

std::expected<bool, AccountStoreError>
apply_linked_account_extras(Connection& connection, std::string_view user_id,
                            const LinkedAccountExtras& extras, bool take_address, bool reset,
                            std::int64_t now) {
  if (reset) {
    if (auto deleted = delete_user_online_rate(connection, user_id); !deleted) {
      return extras_failure(std::move(deleted.error()));
    }
    if (auto cleared = execute(connection, kClearAddressSql, as_blob(user_id)); !cleared) {
      return extras_failure(std::move(cleared.error()));
    }
  }
  if (extras.online_rate) {
    if (auto merged = merge_remote_rate(connection, user_id, *extras.online_rate, now); !merged) {
      return std::unexpected(std::move(merged.error()));
    }
  }
  if (take_address && extras.last_ipv6) {
    if (auto set = execute(connection, kSetAddressSql, *extras.last_ipv6, as_blob(user_id)); !set) {
      return extras_failure(std::move(set.error()));
    }
  }
  if (!extras.point_balance) {
    return false;
  }
  const LinkedAccountBalance& balance = *extras.point_balance;
  auto stored = store_linked_balance(connection, user_id, balance.force || reset, balance.balance,
                                     balance.updated_at_millis);
  if (!stored) {
    return std::unexpected(account_error_of(std::move(stored.error())));
  }
  return *stored;
}

} // namespace kestrum
