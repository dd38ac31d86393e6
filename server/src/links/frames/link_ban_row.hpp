#pragma once

// Bans over links: ban rows (8024) from the initial sync and the ban sync, and the ban
// pair (8014 then 8021) a server sends when a user arriving from a link matches one of
// its bans.
//
// Byte grammar (fields read with the payload tokenizer and decoded in the link's text
// encoding; numbers signed 64-bit decimals, unreadable ones read as 0):
//
//   8024 full  (RozuzUdo24, Kestrum; exactly 8 fields) =
//          mask SP admin SP banned-at SP expires-at SP last-attempt SP using SP tries SP
//          reason
//   8024 short (RozuzUdo23, Vantrel; at least 4 fields) =
//          mask SP admin SP banned-at SP expires-at [ SP reason... ]
//     the reason is the rest of the payload after field 4 (payload_tail_after_tokens),
//     empty without a fifth field; using value empty, last attempt and tries 0
//   8014 = name                                     ; written whole, never quoted
//   8021 = user "!" address SP admin SP banned-at SP expires-at SP reason
//     an absent user or address written "*", the admin through quote_protocol_word, the
//     reason as it is (the last field)
//
// Ban mask (split_ban_mask): "user!address" splits at the first "!" (an empty user part
// is any user); without "!", a text with a dot is an address (any user), any other text
// a user (any address), an empty text neither; an address that is empty, "*", "*.*",
// "*.*.*" or "*.*.*.*" is any address, a user "*" any user. "Any" is absent.
//
// Pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "links/frames/link_frame.hpp"
#include "persistence/access/ban_rows.hpp"

namespace kestrum {

struct SplitBanMask {
  std::optional<std::string> user;
  std::optional<std::string> address;

  friend bool operator==(const SplitBanMask&, const SplitBanMask&) = default;
};

[[nodiscard]] SplitBanMask split_ban_mask(std::string_view mask);

// The full form; none for another type, a field that does not decode or a field count
// other than 8.
[[nodiscard]] std::optional<LinkBanRow> decode_link_ban_row(const LinkFrame& frame, bool utf8);

// The short form; none for another type, a field or reason that does not decode, or
// fewer than 4 fields.
[[nodiscard]] std::optional<LinkBanRow> decode_link_ban_row_short(const LinkFrame& frame,
                                                                  bool utf8);

// The 8014 naming `name`, then the 8021 describing `ban`, both encoded with the text
// flag; none when either cannot be.
[[nodiscard]] std::optional<std::pair<LinkFrame, LinkFrame>>
build_link_ban_pair(std::string_view name, const LinkBanRow& ban, bool utf8);

} // namespace kestrum
