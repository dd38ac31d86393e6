#pragma once

// Matching a channel's ban entries (Channel::is_banned, channel.hpp).
//
// Glob patterns: "*" matches any run of bytes (also none), "?" matches one byte, any
// other byte matches itself with ASCII letters compared case-insensitively, and the
// whole text must be matched. Bytes are compared as bytes, so a "?" matches one byte of
// a multi-byte character.
//
// Pure and thread-safe; nothing is allocated.

#include <optional>
#include <string_view>

namespace kestrum {

// Whether `pattern` matches all of `text`.
[[nodiscard]] bool ban_glob_matches(std::string_view pattern, std::string_view text) noexcept;

// Whether one ban entry ("nick pattern" or "nick pattern!address pattern") bars `nick`
// connecting from `address` (dotted decimal; none when the member has no IPv4 address).
// A lone "*" as nick pattern never bans by itself; an address pattern bans only when it
// is not a lone "*" and the address is known.
[[nodiscard]] bool ban_entry_bans(std::string_view entry, std::string_view nick,
                                  std::optional<std::string_view> address) noexcept;

} // namespace kestrum
