#pragma once

// Deregistration of accounts and the small account checks that go with it. So far only
// the removal of an account's recovery rows, which the account resets share.

#include <expected>
#include <string_view>

#include "persistence/account_store_error.hpp"
#include "persistence/sqlite.hpp"

namespace kestrum {

// Removes the pending password reissue and the recovery address of the account
// `user_id` (16 bytes, bound as a BLOB) on the caller's connection, inside the caller's
// transaction: "DELETE FROM password_reissue_pending WHERE user_id = ?1", then "DELETE
// FROM account_recovery_emails WHERE user_id = ?1". Missing rows are not an error; a
// failure is `Storage`.
[[nodiscard]] std::expected<void, AccountStoreError>
delete_user_recovery_rows(Connection& connection, std::string_view user_id);

} // namespace kestrum
