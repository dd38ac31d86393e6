#pragma once

// The revision an If-Match header names. Kept apart from the routes so the reader can
// be exercised on raw bytes without the router.
//
// Every byte a tab or in 0x20..0x7E; double quotes removed from both ends as often as
// they occur (no white space is trimmed); what remains an optional "+" and decimal
// digits (leading zeros allowed) whose value fits 64 bits. So "17", 17, +17, 0017 and
// ""17"" are 17, while W/"17", *, -7, "+", "", " 17" and 2^64 are nothing.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum {

// The revision an If-Match value names; none for a missing or unusable value.
[[nodiscard]] std::optional<std::uint64_t> parse_revision_header(std::optional<std::string_view> value);

} // namespace kestrum
