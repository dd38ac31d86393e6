#pragma once

// The store side of an import into a database that may already hold accounts and bans
// (the live main database, or a staged copy of it): the selected accounts written new or
// over the present account of the same name key, then the imported bans written over
// the stored bans of the same masks, each checked against what the preview announced it
// would replace. Runs on the caller's connection inside the caller's "BEGIN IMMEDIATE"
// transaction: any failure leaves the caller to roll back, so nothing stays. Nothing is
// dropped silently: a refused name, password, counter, ban time or a "*" and "*" ban
// fails the whole import. Blocking.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "persistence/access/ban_rows.hpp"
#include "persistence/import/account_import.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

struct SelectedImportAccount {
  ImportedAccount account; // its password is not read: the prepared forms below are
  std::string password_hash; // PHC text
  std::string sealed_password; // the password text sealed with the installation secret
};

struct VantrelSelectionFailure {
  // What the database replaced differs from what the preview announced.
  enum class Mismatch : std::uint8_t { None, Accounts, Bans };
  Mismatch mismatch = Mismatch::None;
  AccountStoreError store; // with Mismatch::None
};

// The stored names of the present accounts that were replaced, in the order of their
// name keys, must equal `overwritten_names`. A name refused by the user-name rule
// (`multibyte` names allowed or not), a level above 5 or a counter above 2^63 - 1 is
// InvalidAccountInput; an existing account without the rows it needs is
// InvalidStoredAccount. A deregistered account of the same key is made present again as
// a fresh registration and does not count as replaced.
[[nodiscard]] std::expected<void, VantrelSelectionFailure>
write_selected_accounts(Connection& connection, std::span<const SelectedImportAccount> accounts,
                        bool multibyte, const std::vector<std::string>& overwritten_names);

// Each ban in order, the stored one of the same masks deleted first, then stored as a
// linked server's ban is (insert_link_ban, persistence/access/ban_lists.hpp); the
// replaced mask texts ("user!address"), sorted, must equal `replaced`. Unusable times or
// a "*" and "*" pair are InvalidAccountInput.
[[nodiscard]] std::expected<void, VantrelSelectionFailure>
write_selected_bans(Connection& connection, std::span<const LinkBanRow> bans,
                    const std::vector<std::string>& replaced);

// The newest "admin.import.vantrel" audit row, its three columns read as text; none
// before the first import.
struct VantrelImportAuditRow {
  std::string occurred_at;
  std::string outcome;
  std::string details_json;
  friend bool operator==(const VantrelImportAuditRow&, const VantrelImportAuditRow&) = default;
};
[[nodiscard]] std::expected<std::optional<VantrelImportAuditRow>, AccountStoreError>
read_last_vantrel_import_audit(Connection& connection);

} // namespace kestrum
