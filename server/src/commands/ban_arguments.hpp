#pragma once

// The small readers and writers of the server-wide ban commands: the UTC time text of a
// ban, the timeout argument and the two payloads that carry a ban or a ban change to
// the linked servers.
//
// Pure functions over their arguments; thread-safe, never fail.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// The largest instant format_rfc3339_utc prints: 9999-12-31T23:59:59Z.
inline constexpr std::uint64_t kLastRfc3339Second = 253'402'300'799;

// Unix seconds as "YYYY-MM-DDTHH:MM:SSZ" (UTC, zero-padded); an instant after
// kLastRfc3339Second prints the epoch, "1970-01-01T00:00:00Z".
[[nodiscard]] std::string format_rfc3339_utc(std::uint64_t unix_seconds);

// A timeout argument: an optional sign ('+' or '-') and decimal digits within the signed
// 32-bit range give the value; absent or empty text, a sign alone, any other character
// or a value out of that range give `fallback`.
[[nodiscard]] std::int64_t parse_ban_timeout_argument(std::optional<std::string_view> token,
                                                      std::int64_t fallback);

// The relayed ban: the target through quote_protocol_word, a space, the timeout in
// decimal and, when the reason is not empty, a space and the reason as it is.
[[nodiscard]] std::string format_ban_entry(std::string_view target, std::int64_t timeout_seconds,
                                           std::string_view reason);

// The relayed ban change: the target, a space, the expiry in decimal, a space and the
// reason, each through quote_protocol_word (texts/text_formatting.hpp).
[[nodiscard]] std::string format_ban_change_entry(std::string_view target, std::int64_t expiry,
                                                  std::string_view reason);

} // namespace kestrum
