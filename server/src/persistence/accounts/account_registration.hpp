#pragma once

// Account registration: writes one registered account on behalf of an operator or a
// service. It creates a new account, brings back an account that was deregistered (under
// its old id), or rewrites a present account exactly as the caller last saw it.
//
// A new account is one row in each of `users`, `user_state`, `user_link_sync`,
// `registration_presence` and `point_accounts` (with the initial grant of the points
// settings). The password is stored as a hash and sealed with the application secret;
// never in the clear. `rozuzudo_encoded` says the password bytes already are the legacy
// encoding of a password (credential "rozuzudo_encoded"), otherwise they are the password
// as typed ("raw").
//
// Blocks for one Argon2 computation and one write transaction: run it on the blocking-work
// pool. The argument checks, the hash and the sealed copy come before the authentication
// revision clock and the write lock are taken, so their failures leave the store and the
// clock untouched; the read that decides the case and the writes then run in one "BEGIN
// IMMEDIATE" transaction, rolled back whole on any failure. The request's password bytes
// are wiped on every way out. Thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/user_level.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// The account as the caller last saw it.
struct ExpectedAccount {
  AccountId id{};
  UserLevel level = UserLevel::User;
};

struct RegisterAccountRequest {
  UserLevel level = UserLevel::User;
  // None: no present account is expected under the name (create or restore).
  std::optional<ExpectedAccount> expected;
  std::string username;
  std::string password; // may be empty; wiped by register_account
  std::string created_by;
  std::string last_set_by;
  AccountId account_id{}; // the id of a newly created account
  std::uint64_t downloads = 0;
  std::uint64_t uploads = 0;
  std::uint64_t last_ipv4 = 0;
  std::uint64_t last_seen = 0;
  std::uint64_t state_bits = 0;
  bool rozuzudo_encoded = false;
  // True: wallops hidden, false: shown; none: an existing preference is kept ("visible"
  // for a new account).
  std::optional<bool> wallop;
};

// Writes the account and answers its id: `account_id` for a new account, the stored id
// for a restored or rewritten one. The cases:
//   - no account under the name key: created (AccountNotFound when one was expected);
//   - a deregistered account: restored with a fresh point account and cleared friend
//     mark, recovery rows, online rate, modes and counters (AccountNotFound when a
//     present one was expected);
//   - a present account: rewritten only when `expected` names its id and level
//     (AccountNotFound otherwise); its creation data, password kind and points stay.
// A new or restored account's `last_seen` is at least the current time.
// Errors: InvalidAccountInput (an empty name or creator, a control character in either,
// a counter above 2^63 - 1), InvalidPassword (above 1024 bytes, a byte below 0x20 or
// 0x7F; the empty password is accepted), those of hashing and sealing,
// AuthRevisionClockExhausted, InvalidStoredAccount (a stored id that is not 16 bytes, a
// level above 5, a "generated" password kind with a legacy-encoded request, an unknown
// kind), PointInitialization, Storage.
[[nodiscard]] std::expected<AccountId, AccountStoreError>
register_account(const Database& db, RegisterAccountRequest request);

} // namespace kestrum
