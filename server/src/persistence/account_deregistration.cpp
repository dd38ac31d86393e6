#include "persistence/account_deregistration.hpp"

#include <utility>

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

} // namespace kestrum
