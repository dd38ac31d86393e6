#pragma once

// Account import into a main database: the accounts read from an earlier server's data,
// written all at once into a store that never held accounts.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "persistence/activity/audit_events.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// The number of rows of `users` in the import target (every row, present or deleted:
// an import never merges into a store that ever held accounts). Opens its own
// connection; blocking. Errors: Storage.
[[nodiscard]] std::expected<std::uint64_t, AccountStoreError>
count_import_target_users(const Database& target);

// The import's one audit row: "admin.import.vantrel" on "vantrel" by `actor`.
[[nodiscard]] std::expected<void, AccountStoreError>
insert_vantrel_import_audit(Connection& connection, std::string_view actor, AuditOutcome outcome,
                            std::string_view details_json);

// One account read from the earlier server.
struct ImportedAccount {
  std::optional<std::int64_t> point_balance; // none: the initial grant
  std::int64_t level = 1;
  std::string username;
  // The earlier server's stored password text (already in the legacy encoding); none:
  // the account gets an unusable password ("unusable-" and 32 random hexadecimal
  // digits) that nobody knows, so it logs in only once its password is set anew.
  std::optional<std::string> password;
  std::uint64_t downloads = 0;
  std::uint64_t uploads = 0;
  std::uint64_t last_seen = 0;
  std::uint32_t last_ipv4 = 0; // first octet in the lowest byte
  std::uint32_t state_bits = 0;
};

// Inserts one account with a fresh random id: its user, state, link-sync (the sealed
// password as "rozuzudo_encoded", created and last set by `creator`), presence and point
// rows, inside the caller's transaction. Errors: InvalidAccountInput (a counter above
// 2^63 - 1), Encryption (no random id), Storage, PointInitialization.
[[nodiscard]] std::expected<void, AccountStoreError>
insert_imported_account(Connection& connection, const ImportedAccount& account,
                        std::string_view key, std::string_view password_hash,
                        std::string_view sealed_password, std::string_view creator);

// Writes every account, in input order, with a fresh random id, created by
// "vantrel-import" with the credential "rozuzudo_encoded", and one audit row
// ("admin.import.vantrel", outcome "applied", `details_json` stored as given); answers
// the number written. All or nothing: each account is checked, hashed and sealed before
// anything is locked, and the first refusal ends the import with nothing written:
// InvalidAccountInput (a name the two-byte user-name rule refuses, a counter above
// 2^63 - 1), InvalidPassword (empty, a control character, above 1024 bytes or a byte
// 0x7F), hashing and sealing errors. Then, in one "BEGIN IMMEDIATE" transaction:
// ImportTargetNotEmpty with the row count when `users` holds any row, a level outside
// 0..5 or a duplicate name as Storage, PointInitialization, Storage. Blocks for one
// Argon2 computation per account: run it on the blocking-work pool. Passwords are wiped.
[[nodiscard]] std::expected<std::uint64_t, AccountStoreError>
import_vantrel_accounts(const Database& db, std::span<const ImportedAccount> accounts,
                        std::string_view details_json);

} // namespace kestrum
