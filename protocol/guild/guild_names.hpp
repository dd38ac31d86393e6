#pragma once

// Name rules of the guild lines: which texts may travel as a server label (a server's
// name or abbreviation as guild peers and server links show it), as a guild name (a
// server's name), or as a token (a nick or a channel name).
//
// Label grammar (UTF-8 text):
//   label = 1 to 64 bytes, 1 to 16 characters, none of them a space, a double quote,
//           "(", ")", a control character (below U+0020) or DEL (U+007F); and not the
//           one-character text "-", which a guild line uses for "no label".
// Pure and thread-safe.

#include <cstdint>
#include <string_view>

namespace kestrum::protocol {

// True when `text` is a valid server label (see above). Text that is not well-formed
// UTF-8 is not.
[[nodiscard]] bool is_valid_server_label(std::string_view text) noexcept;

// True when `text` is a valid guild name: 1 to 63 bytes, each an ASCII letter, an ASCII
// digit, ".", "_" or "-". Guild peers are configured and known by this name.
[[nodiscard]] bool is_valid_guild_name(std::string_view text) noexcept;

// True when `text` is a token of a guild line: 1 to 255 bytes of well-formed UTF-8 with
// no space, no double quote, no control character (below U+0020) and no DEL. Nicks and
// channel names that must travel to guild peers pass this.
[[nodiscard]] bool is_guild_token(std::string_view text) noexcept;

// Which of two connections between the same pair of servers is kept: true when the
// second name sorts before the first, both in ASCII lower case and compared byte by
// byte (a proper prefix sorts first), or when the lower-cased names are equal and the
// first number is the smaller.
[[nodiscard]] bool guild_pair_order(std::string_view first_name, std::uint64_t first_number,
                                    std::string_view second_name,
                                    std::uint64_t second_number) noexcept;

} // namespace kestrum::protocol
