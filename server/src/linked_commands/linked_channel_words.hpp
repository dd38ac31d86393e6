#pragma once

// The small readers of the channel commands linked servers relay, kept apart from the
// command bodies so that they can be checked on their own: which types count only when
// flooded, the signed numbers of the role lines, and 8112's four share figures.
//
//   8112 text = words separated by white space (leading and trailing too); the first
//               four are read, each a whole signed 64-bit number (parse_i64_or) or, in
//               its place, 0, 0, -1, -1; fewer than four words: none
//
// Pure and thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum {

// Whether `type` runs only when it arrived flooded.
[[nodiscard]] bool channel_command_needs_broadcast(std::uint16_t type) noexcept;

// A whole-text signed 64-bit number (an optional sign and decimal digits); `fallback`
// for anything else, an overflow included.
[[nodiscard]] std::int64_t parse_i64_or(std::string_view text, std::int64_t fallback) noexcept;

// 8112's figures (grammar above).
[[nodiscard]] std::optional<std::array<std::int64_t, 4>> read_share_counts(std::string_view text);

} // namespace kestrum
