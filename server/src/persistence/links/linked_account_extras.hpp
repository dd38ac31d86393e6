#pragma once

// What travels with a registered account a linked server sends, besides its record: the
// peer's online rate, the last IPv6 address and the point balance, and how the account
// merge takes them into the local rows.
//
// The rate and the balance carry their own versions (the rate's Unix seconds, the
// balance's Unix milliseconds), so each is taken under its own newer-wins rule; the
// address simply replaces the stored one when the merge says so.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// A peer's stored online rate: the rate as of `updated_at` (Unix seconds) and whether
// the user has been online since then.
struct LinkedOnlineRate {
  double rate = 0.0;
  bool online = false;
  std::int64_t updated_at = 0;
  friend bool operator==(const LinkedOnlineRate&, const LinkedOnlineRate&) = default;
};

// A peer's point balance as of `updated_at_millis` (Unix milliseconds); `force` writes it
// even when the local pair is newer.
struct LinkedAccountBalance {
  bool force = false;
  std::int64_t balance = 0;
  std::int64_t updated_at_millis = 0;
  friend bool operator==(const LinkedAccountBalance&, const LinkedAccountBalance&) = default;
};

struct LinkedAccountExtras {
  std::optional<LinkedOnlineRate> online_rate{};
  std::optional<std::string> last_ipv6{}; // standard text form
  std::optional<LinkedAccountBalance> point_balance{};
};

// Takes the extras of a merged linked account `user_id` (16 bytes) into its rows on the
// caller's connection, inside the caller's transaction, in this order:
//   1. `reset` (the account was created, restored or its password replaced): the local
//      online rate and last IPv6 address are dropped;
//   2. a remote rate: both rates are projected to `now` with their own states; the
//      remote one is written only when its projection is strictly larger (or there is no
//      local row), keeping the local state (offline without a row) as of
//      max(now, local time), and only for a present registration;
//   3. `take_address` and a remote address: it replaces the stored one;
//   4. a remote balance: store_linked_balance, forced when `reset`.
// Answers whether the balance was written (false without one). Errors: a SQLite failure
// is Storage; a balance the point statements refuse (no present account row, a time
// they cannot hold) is InvalidStoredAccount. The caller rolls back on an error. `now`
// is the system clock in Unix seconds unless given.
[[nodiscard]] std::expected<bool, AccountStoreError>
apply_linked_account_extras(Connection& connection, std::string_view user_id,
                            const LinkedAccountExtras& extras, bool take_address, bool reset);
[[nodiscard]] std::expected<bool, AccountStoreError>
apply_linked_account_extras(Connection& connection, std::string_view user_id,
                            const LinkedAccountExtras& extras, bool take_address, bool reset,
                            std::int64_t now);

} // namespace kestrum
