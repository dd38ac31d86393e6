#pragma once

// Online-rate accounting: the per-account rate of time spent online, kept in
// `user_online_rates` (the rate as of `rate_updated_at`, and whether the user has been
// online since then), and the settings section "user_online_rate" that holds the time
// constant ("window") in days. Only what the account store needs so far lives here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "persistence/account_store_error.hpp"
#include "persistence/sqlite.hpp"

namespace kestrum {

// Removes the online-rate row of the account `user_id` (16 bytes, bound as a BLOB) on the
// caller's connection, inside the caller's transaction: "DELETE FROM user_online_rates
// WHERE user_id = ?1". A missing row is not an error; a failure is the statement's.
[[nodiscard]] std::expected<void, SqliteError> delete_user_online_rate(Connection& connection,
                                                                       std::string_view user_id);

inline constexpr std::uint32_t kDefaultOnlineRateWindowDays = 7;

// The online-rate window in days, read on the caller's connection from the section
// "user_online_rate" (`timeConstantDays`). No section, or a document without the
// member, gives 7. A document that is not an object, whose member is not a whole number
// from 1 to 2^32 - 1, or that holds other members, writes
// "KESTRUM_ONLINE_RATE_SETTINGS_DEGRADED error_id=invalid-document" and gives 7. A
// failing read is Storage.
[[nodiscard]] std::expected<std::uint32_t, AccountStoreError>
load_online_rate_settings(Connection& connection);

// The stored rate brought forward to `now`: while the user has been online
// (`rate_online` 1) the rate moves towards 1, otherwise towards 0, by
// t = exp(-(now - updated_at) / (window_days x 86400)): target x (1 - t) + rate x t,
// clamped to 0..1. Unchanged when `updated_at` is not before `now` or the rate already
// is the target.
[[nodiscard]] double project_stored_online_rate(double rate, std::int64_t rate_online,
                                                std::int64_t updated_at, std::int64_t now,
                                                std::uint32_t window_days) noexcept;

// Registers on `connection` the deterministic SQL function
// kestrum_online_rate(online_rate, rate_online, rate_updated_at), which answers
// project_stored_online_rate with `now` and `window_days` fixed here: NULL when any
// argument is NULL; the first argument may be REAL or INTEGER, the other two INTEGER;
// a TEXT or BLOB argument makes the statement fail. Lives as long as the connection.
[[nodiscard]] std::expected<void, SqliteError>
register_online_rate_function(Connection& connection, std::int64_t now, std::uint32_t window_days);

} // namespace kestrum
