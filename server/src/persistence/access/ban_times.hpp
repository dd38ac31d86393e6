#pragma once

// The two forms of a ban time: Unix seconds, which every decision reads, and the UTC
// display text stored beside them in `ban_entries`. Pure and thread-safe.

#include <cstdint>
#include <expected>
#include <string>

#include "persistence/access/ban_rows.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// The instants `format_utc_timestamp` accepts: the years -9999 to 9999.
inline constexpr std::int64_t kMinUtcTimestamp = -377705116800;
inline constexpr std::int64_t kMaxUtcTimestamp = 253402300799;

// The proleptic Gregorian UTC text "YYYY-MM-DDTHH:MM:SSZ" of `unix_seconds`: the year
// zero-padded to four characters, a leading "-" of a year before 0 among them (year -1
// is "-001", -9999 "-9999"), the other fields to two. 0 gives "1970-01-01T00:00:00Z".
// Outside kMinUtcTimestamp..kMaxUtcTimestamp: `InvalidAccountInput` (views show the
// empty text there).
[[nodiscard]] std::expected<std::string, AccountStoreError>
format_utc_timestamp(std::int64_t unix_seconds);

// Whether a ban received from a link or read by the import has usable times: no
// negative number, banned-at within the range of `format_utc_timestamp`, and expires-at
// 0 or within it too.
[[nodiscard]] bool ban_record_times_valid(const LinkBanRow& row) noexcept;

} // namespace kestrum
