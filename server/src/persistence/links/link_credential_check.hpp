#pragma once

// The link credential check: whether a credential that a linked server presents for a
// registered account (the account's password in the form links exchange) belongs to the
// account of that name here. The point subsystem asks it before it takes a balance a
// linked server reports for a registered user.
//
// The stored link credential of an account is `user_link_sync.password_ciphertext`
// (sealed with the installation secret; NULL: none) with its `credential_encoding`; its
// link form is encode_link_credential_text of the opened bytes (the bytes themselves for
// "rozuzudo_encoded", their legacy encoding for "raw"). Blocking (one read in autocommit
// mode on a connection of its own; no revision clock); thread-safe. The opened password
// is wiped before it is released and never logged.

#include <expected>
#include <optional>
#include <string_view>

#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// The id of the present account whose name key is the Unicode lower-case fold of
// `user_name`, when `presented` equals its link form byte for byte. None alike for no
// such account, an account without a link-sync row or stored credential, and a wrong
// credential. Errors: InvalidStoredAccount (an encoding other than "raw" or
// "rozuzudo_encoded", an id that is not 16 bytes), InvalidCiphertext (a stored value
// that does not open), those of the installation secret, Storage.
[[nodiscard]] std::expected<std::optional<AccountId>, AccountStoreError>
verify_link_credential(const Database& db, std::string_view user_name, std::string_view presented);

} // namespace kestrum
