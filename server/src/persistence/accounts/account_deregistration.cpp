#include "persistence/accounts/account_deregistration.hpp"

#include <utility>

#include "persistence/accounts/account_version.hpp"
#include "persistence/accounts/online_rate.hpp"
#include "persistence/database/write_transaction.hpp"

namespace kestrum {

std::expected<void, AccountStoreError> delete_user_recovery_rows(Connection& connection,
                                                                 std::string_view user_id) {
  if (auto deleted = execute(connection, "DELETE FROM password_reissue_pending WHERE user_id = ?1",
                             as_blob(user_id));
      !deleted) {
    return std::unexpected(AccountStoreError(std::move(deleted.error())));
  }
  if (auto deleted = execute(connection, "DELETE FROM account_recovery_emails WHERE user_id = ?1",
                             as_blob(user_id));
      !deleted) {
    return std::unexpected(AccountStoreError(std::move(deleted.error())));
  }
  return {};
}

std::expected<void, AccountStoreError> deregister_account(const Database& db, const AccountId& id,
                                                          std::string_view actor,
                                                          DeletionVersion version) {
  return in_auth_write_transaction(
      db, [&](Connection& connection) -> std::expected<void, AccountStoreError> {
        const std::string id_bytes = account_id_bytes(id);
        auto absent = execute_counted(
            connection,
            "UPDATE registration_presence SET present = 0 WHERE user_id = ?1 AND present = 1",
            as_blob(id_bytes));
        if (!absent) {
          return store_failure(std::move(absent.error()));
        }
        if (*absent != 1) {
          return std::unexpected(AccountStoreError::of(AccountStoreError::Kind::AccountNotFound));
        }
        if (auto stamped =
                execute(connection,
                        "UPDATE users SET deleted_at = unixepoch(), deleted_by = ?2 WHERE id = ?1",
                        as_blob(id_bytes), actor);
            !stamped) {
          return store_failure(std::move(stamped.error()));
        }
        // The deletion is a change of the account: its version moves.
        if (auto moved = execute(connection,
                                 version == DeletionVersion::Now
                                     ? "UPDATE user_link_sync SET " KESTRUM_NEXT_ACCOUNT_VERSION_SQL
                                       " WHERE user_id = ?1"
                                     : "UPDATE user_link_sync SET changed_at = changed_at + 1, "
                                       "claimed_at = 0 WHERE user_id = ?1",
                                 as_blob(id_bytes));
            !moved) {
          return store_failure(std::move(moved.error()));
        }
        if (auto deleted = delete_user_recovery_rows(connection, id_bytes); !deleted) {
          return deleted;
        }
        if (auto deleted = delete_user_online_rate(connection, id_bytes); !deleted) {
          return store_failure(std::move(deleted.error()));
        }
        return {};
      });
}

std::expected<bool, AccountStoreError> is_friend_account(const Database& db, const AccountId& id) {
  auto connection = db.lease_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto found = query_int64(*connection,
                           "SELECT EXISTS(SELECT 1 FROM friend_accounts JOIN registration_presence "
                           "ON registration_presence.user_id = friend_accounts.account_id WHERE "
                           "friend_accounts.account_id = ?1 AND registration_presence.present = 1)",
                           as_blob(account_id_bytes(id)));
  if (!found) {
    return store_failure(std::move(found.error()));
  }
  return *found == 1;
}

} // namespace kestrum
