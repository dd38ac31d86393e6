#pragma once

// Small text helpers of the operation log: the UTC date that names a day file, and the
// 256-byte cut of free texts taken from users and peers. Pure and thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// The longest free text, in bytes, that an event keeps of a user's or peer's input.
inline constexpr std::size_t kBoundedLogTextBytes = 256;

// `text` when it holds at most 256 bytes; else its longest prefix of at most 256 bytes
// that ends on a UTF-8 character boundary (a continuation byte is never the first byte
// cut off). No marker is added.
[[nodiscard]] std::string bounded_log_text(std::string_view text);

// Milliseconds since 1970 of `time`, rounded towards minus infinity.
[[nodiscard]] std::int64_t unix_millis_of(std::chrono::system_clock::time_point time) noexcept;

// "YYYY-MM-DD", the UTC date of `time`; none before 1970 or after the year 9999.
[[nodiscard]] std::optional<std::string> utc_date_of(std::chrono::system_clock::time_point time);

} // namespace kestrum
