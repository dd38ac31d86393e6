#pragma once

// The changes of stored online rates: an event that a user came online or went offline
// brings the stored rate forward over the span the old state lasted and records the new
// state; the start of a run closes the rates a previous run left open. Each opens its
// own IMMEDIATE transaction on the caller's connection; a failure rolls it back and is
// returned as Storage.

#include <cstdint>
#include <expected>
#include <string_view>

#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// Records that the account `user_id` entered `online` at `at` (Unix seconds). The first
// event of an account inserts its row with rate 0, but only for an active registration;
// an event older than the stored state changes nothing.
[[nodiscard]] std::expected<void, AccountStoreError>
record_online_rate_change(Connection& connection, std::string_view user_id, bool online,
                          std::int64_t at);

// The same for the present registered account whose key is `username_key`; nothing
// (success) when there is none.
[[nodiscard]] std::expected<void, AccountStoreError>
record_online_rate_change_by_name(Connection& connection, std::string_view username_key,
                                  bool online, std::int64_t at);

// Closes every stored rate as offline at the start of a run. The previous run was last
// known alive at the end of its newest one-minute metric bucket (L): a row online since
// K is brought forward to min(max(now, K), max(L, K)), never past L, and without L not
// at all; the time after L counts for nobody. Every row then reads offline as of
// max(now, that end). Returns how many rows were online.
[[nodiscard]] std::expected<std::uint64_t, AccountStoreError>
close_open_online_rates(Connection& connection, std::int64_t now);

} // namespace kestrum
