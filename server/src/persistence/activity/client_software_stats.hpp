#pragma once

// The client software counter: how many logins each client program made, one row of
// `client_software_stats` per program. The login counts every successful login here;
// the statistics command lists the rows (`list_client_software_stats`,
// persistence/accounts/registered_users.hpp).
//
// A program is named by the client software text of its login, trimmed of Unicode white
// space and cut to its first 32 characters (the display name); rows are keyed by the
// Unicode lower-case fold of that name, so spellings that differ only in letter case
// count together, under the spelling seen first.
//
// Blocks the calling thread on a leased connection (asynchronous callers use the
// blocking-work pool); thread-safe. The logins of one call are counted in one write
// transaction, each by the one counting statement: they are added all or none.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// The display name under which `client_software` is counted, and its row key.
struct ClientSoftwareName {
  std::string display_name;
  std::string key;

  friend bool operator==(const ClientSoftwareName&, const ClientSoftwareName&) = default;
};

[[nodiscard]] ClientSoftwareName client_software_name(std::string_view client_software);

// Adds one login of each of `client_softwares`: a new row with count 1, or one more on
// the row of its key (whose display name is kept). Nothing to count writes nothing.
// Errors: those of the connection; Storage (nothing of the call is counted then).
[[nodiscard]] std::expected<void, AccountStoreError>
count_client_software_logins(const Database& db, std::span<const std::string> client_softwares);

} // namespace kestrum
