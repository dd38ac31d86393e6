#pragma once

// Online-rate accounting: the per-account rate of time spent online, kept in
// `user_online_rates` (the rate as of `rate_updated_at`, and whether the user has been
// online since then), and the settings section "user_online_rate" that holds the time
// constant ("window") in days. The changes of a stored rate are online_rate_changes.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "json/json_document.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// Removes the online-rate row of the account `user_id` (16 bytes, bound as a BLOB) on the
// caller's connection, inside the caller's transaction: "DELETE FROM user_online_rates
// WHERE user_id = ?1". A missing row is not an error; a failure is the statement's.
[[nodiscard]] std::expected<void, SqliteError> delete_user_online_rate(Connection& connection,
                                                                       std::string_view user_id);

// A rate as its three columns store it, for users' `user_online_rates` and devices'
// rates alike: the rate as of `updated_at` (Unix seconds) and its `rate_online` flag
// (stored_rate_online reads it).
struct StoredRate {
  double rate = 0.0;
  std::int64_t online = 0;
  std::int64_t updated_at = 0;
};

// The row of the account `user_id` (16 bytes, bound as a BLOB), read strictly on the
// caller's connection; none without a row. A failure is Storage.
[[nodiscard]] std::expected<std::optional<StoredRate>, AccountStoreError>
read_user_online_rate(Connection& connection, std::string_view user_id);

inline constexpr std::uint32_t kDefaultOnlineRateWindowDays = 7;

// The stored document of "user_online_rate": {"timeConstantDays": u32 or null}; null and
// an absent key both leave the value absent; unknown keys are skipped; the sequence
// form needs its one element. Only read: nothing in the server writes it.
struct StoredOnlineRate {
  std::optional<std::uint32_t> time_constant_days;

  friend bool operator==(const StoredOnlineRate&, const StoredOnlineRate&) = default;
  static const JsonDocumentType<StoredOnlineRate>& json_type();
};

// The online-rate window in days, read on the caller's connection from the section
// "user_online_rate" as StoredOnlineRate. No section, or no "timeConstantDays", gives 7.
// A text that does not read as the document, or "timeConstantDays" 0, writes
// "KESTRUM_ONLINE_RATE_SETTINGS_DEGRADED error_id=invalid-document" and gives 7. A
// failing read is Storage.
[[nodiscard]] std::expected<std::uint32_t, AccountStoreError>
load_online_rate_settings(Connection& connection);

// When the server was last known to run: the end of the newest one-minute metric bucket,
// "SELECT MAX(bucket_start_utc + bucket_width_seconds) FROM metric_buckets WHERE
// bucket_width_seconds = 60" on the caller's connection; none without such a bucket.
[[nodiscard]] std::expected<std::optional<std::int64_t>, SqliteError>
last_metric_minute_end(Connection& connection);

// Whether a stored `rate_online` says online: 1 does, every other value reads as offline.
// The one reading of the flag, for users' and devices' rates alike.
[[nodiscard]] constexpr bool stored_rate_online(std::int64_t rate_online) noexcept {
  return rate_online == 1;
}

// The stored rate brought forward to `now`: while the user has been online
// (stored_rate_online) the rate moves towards 1, otherwise towards 0, by
// t = exp(-(now - updated_at) / (window_days x 86400)): target x (1 - t) + rate x t,
// clamped to 0..1. Unchanged when `updated_at` is not before `now` or the rate already
// is the target.
[[nodiscard]] double project_stored_online_rate(double rate, std::int64_t rate_online,
                                                std::int64_t updated_at, std::int64_t now,
                                                std::uint32_t window_days) noexcept;

// A stored rate closed as offline when a run starts, so that the time the server was down
// counts neither as online nor as offline: its holder is taken to have stayed in its
// recorded state until the previous run was last alive, never before the rate's own time
// u nor after `now`, so the rate is projected to t = min(max(u, now), max(u, last_alive))
// (t = u without a last-alive time) and recorded offline as of max(t, now).
struct ClosedRate {
  double rate = 0.0;
  std::int64_t updated_at = 0;
};
[[nodiscard]] ClosedRate close_stored_rate(const StoredRate& stored, std::int64_t now,
                                           std::optional<std::int64_t> last_alive,
                                           std::uint32_t window_days) noexcept;

// Registers on `connection` the deterministic SQL function
// kestrum_online_rate(online_rate, rate_online, rate_updated_at), which answers
// project_stored_online_rate with `now` and `window_days` fixed here. The first argument
// may be REAL or INTEGER, the other two INTEGER; any argument of another class (NULL
// apart) makes the statement fail, whatever the others hold; otherwise a NULL argument
// gives NULL. Lives as long as the connection.
[[nodiscard]] std::expected<void, SqliteError>
register_online_rate_function(Connection& connection, std::int64_t now, std::uint32_t window_days);

} // namespace kestrum
