#pragma once

// Name rules of the guild lines: which texts may travel as a server label (a server's
// name or abbreviation as guild peers and server links show it).
//
// Label grammar (UTF-8 text):
//   label = 1 to 64 bytes, 1 to 16 characters, none of them a space, a double quote,
//           "(", ")", a control character (below U+0020) or DEL (U+007F); and not the
//           one-character text "-", which a guild line uses for "no label".
// Pure and thread-safe.

#include <string_view>

namespace kestrum::protocol {

// True when `text` is a valid server label (see above). Text that is not well-formed
// UTF-8 is not.
[[nodiscard]] bool is_valid_server_label(std::string_view text) noexcept;

// True when `text` is a valid guild name: 1 to 63 bytes, each an ASCII letter, an ASCII
// digit, ".", "_" or "-". Guild peers are configured and known by this name.
[[nodiscard]] bool is_valid_guild_name(std::string_view text) noexcept;

} // namespace kestrum::protocol
