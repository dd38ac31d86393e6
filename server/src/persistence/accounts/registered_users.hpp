#pragma once

// Registered user reads: the account record that login and administration load by name,
// the single values read by account id, the last known address of a name, and a few
// lists of accounts.
//
// An account is registered while its `registration_presence` row has `present` = 1; a
// user row without such a row, or with `present` = 0, reads exactly like a missing one.
// Three reads look at every user row whatever its presence and say so below.
//
// Every function opens its own connection on `db`, runs one statement in autocommit
// mode and drops the connection, so each call sees the committed state of the database;
// it blocks the calling thread (asynchronous callers use the blocking-work pool) and is
// safe to call from several threads at once. Results are owned copies. Nothing here
// writes.
//
// Errors (AccountStoreError): those of `Database::open_connection`; `Storage` for a
// statement that fails or a column of the wrong storage class; `InvalidStoredAccount`,
// `InvalidWallopPreference` or `InvalidSchema` for stored values that break the table's
// rules, as each function states. A missing row is never an error: it is none, false
// or an empty list. Names are looked up by their key, the Unicode lower-case fold of the
// name, which the caller computes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/user_level.hpp"
#include "persistence/access/ban_rows.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/connection_lease.hpp"

namespace kestrum {

// Whether the user sees generic wallops (`user_state.generic_wallop_preference`). Every
// write keeps it equal to the WALLOP bit of `state_bits`, from which login takes the
// session's mode mask; the load still refuses a stored value other than the two words.
enum class WallopPreference : std::uint8_t { Visible, Hidden };

// A registered account as login and administration load it.
struct RegisteredUserRecord {
  AccountId id{};
  std::string username; // display form
  UserLevel level = UserLevel::Leech;
  WallopPreference generic_wallop_preference = WallopPreference::Visible;
  std::uint64_t downloads = 0;
  std::uint64_t uploads = 0;
  std::uint64_t state_bits = 0; // the persisted flag and user mode word

  friend bool operator==(const RegisteredUserRecord&, const RegisteredUserRecord&) = default;
};

// The registered account whose name key is `username_key`, or none. The stored row is
// checked in this order and the first failing check decides the error:
//   1. `username_key_version` is 1, else InvalidSchema;
//   2. the wallop preference is exactly "visible" or "hidden"; a missing `user_state`
//      row or any other text is InvalidWallopPreference;
//   3. the id is 16 bytes, else InvalidStoredAccount;
//   4. the level is 0..5, else InvalidStoredAccount;
//   5. state bits, then downloads, then uploads: a missing `user_link_sync` row is
//      InvalidStoredAccount, a negative value InvalidSchema.
[[nodiscard]] std::expected<std::optional<RegisteredUserRecord>, AccountStoreError>
load_registered_user(const Database& db, std::string_view username_key);
// The same on `lease`, inside its transaction when it has one.
[[nodiscard]] std::expected<std::optional<RegisteredUserRecord>, AccountStoreError>
load_registered_user(ConnectionLease& lease, std::string_view username_key);

// True only for a registered account whose `enabled` is exactly 1; a missing account,
// 0, 2 or any other number is false.
[[nodiscard]] std::expected<bool, AccountStoreError> is_account_enabled(const Database& db,
                                                                        const AccountId& id);

// The level of the registered account, or none. A stored level outside 0..5 is
// InvalidStoredAccount.
[[nodiscard]] std::expected<std::optional<UserLevel>, AccountStoreError>
load_user_level(const Database& db, const AccountId& id);

// The recovery mail address of the account, or none. Does not look at presence.
[[nodiscard]] std::expected<std::optional<std::string>, AccountStoreError>
load_recovery_address(const Database& db, const AccountId& id);

// Both stored last addresses of the user row of `username_key`, whatever its presence,
// in the forms and with the errors of convert_stored_last_addresses (an IPv6 text that
// is no address is none); both none without a row.
//
// There is no read of one "last known address": each caller picks from both by its own
// rule (the administration's account row shows both; the ban of an account's address
// takes the IPv6 address first, admin/management/open_nap_management_accounts.cpp), so
// a read that chose one would answer neither.
[[nodiscard]] std::expected<StoredLastAddresses, AccountStoreError>
load_last_addresses(const Database& db, std::string_view username_key);

// The names of the registered accounts marked as friends, in name-key order.
[[nodiscard]] std::expected<std::vector<std::string>, AccountStoreError>
list_friend_account_names(const Database& db);

// Every client program row (logins counted per client program, ClientSoftwareStat of
// persistence/access/ban_rows.hpp), by ascending count and, among equal counts, in insertion
// order. A negative stored count is Storage.
[[nodiscard]] std::expected<std::vector<ClientSoftwareStat>, AccountStoreError>
list_client_software_stats(const Database& db);

// What the who-was query shows of a registered account: its name and level, the last
// IPv4 address as stored (first octet in the lowest byte; 0 is none) and the Unix time
// it was last seen.
struct AccountSummary {
  std::string username;
  UserLevel level = UserLevel::Leech;
  std::uint64_t last_ipv4 = 0;
  std::uint64_t last_seen = 0;

  friend bool operator==(const AccountSummary&, const AccountSummary&) = default;
};

// The summary of the registered account whose name key is `username_key`, or none (also
// for an account without a link-sync row). A level outside 0..5 is
// InvalidStoredAccount; a negative `last_ipv4` or `last_seen` InvalidSchema.
[[nodiscard]] std::expected<std::optional<AccountSummary>, AccountStoreError>
load_account_summary(const Database& db, std::string_view username_key);

// The number of registered accounts whose level is lower than `level`.
[[nodiscard]] std::expected<std::uint64_t, AccountStoreError>
count_registered_below_level(const Database& db, UserLevel level);

// One registered account of the account listings.
struct PresentAccount {
  std::string username;
  UserLevel level = UserLevel::Leech;

  friend bool operator==(const PresentAccount&, const PresentAccount&) = default;
};

// Every registered account with its level, in name-key order. A stored level outside
// 0..5 in any row is InvalidStoredAccount (nothing is returned then).
[[nodiscard]] std::expected<std::vector<PresentAccount>, AccountStoreError>
list_present_accounts(const Database& db);

// The names of registered accounts that hold a ":" anywhere, in row order. Every such
// name, not only those the ban-mask rule would take for an address: the start's report
// (service/ipv6_shaped_user_names.hpp), its one reader, names each account whose name a
// reader of addresses may split at the colon, "a:b" as much as "fe80::1".
[[nodiscard]] std::expected<std::vector<std::string>, AccountStoreError>
list_ipv6_shaped_user_names(const Database& db);

// Every user row, registered or not, is counted only by the import's look at its target
// (count_import_target_users, persistence/import/account_import.hpp), the one place that asks;
// there is no count of its own here.

} // namespace kestrum
