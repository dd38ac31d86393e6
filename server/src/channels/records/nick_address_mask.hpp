#pragma once

// Matching a user against channel masks of the form "nick!address" (ban, exception and
// invite lists of a channel).
//
// A mask is cut at its first "!" into a nick part and an address part; a mask without
// "!" has the address part "*". A mask matches when its nick part matches the nick, or
// else its address part matches the user's IPv4 address in dotted decimal:
//   - a nick part of exactly "*", and an address part of exactly "*", are never tried
//     (so "*!*" matches nobody);
//   - a one-character nick part is tried only against a non-empty nick: "?" matches any
//     one-byte nick, another character a one-byte nick equal to it ignoring ASCII case;
//   - the address part is not tried for a user without an address.
// Patterns are matched per byte over the whole text: "*" is any run of bytes (also
// none), "?" any one byte, other bytes equal after folding A..Z to lower case. Pure
// and thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrum {

// Whether any of `masks`, tried in order, matches the user `nick` at `ipv4` (four octets
// in network order as a number whose most significant byte is the first octet).
[[nodiscard]] bool matches_nick_or_address_mask(std::span<const std::string> masks,
                                                std::string_view nick,
                                                std::optional<std::uint32_t> ipv4);

// The byte pattern match described above.
[[nodiscard]] bool ascii_glob_matches(std::string_view pattern, std::string_view text) noexcept;

} // namespace kestrum
