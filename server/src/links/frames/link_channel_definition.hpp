#pragma once

// The channel definition a linked server sends (8008), as the receive side reads it:
//
//   8008 = name SP acceptor SP topic SP limit SP level SP modes [SP "kestrum-ext1" SP
//          anonymous SP label]
//
// read with the payload tokenizer, every field decoded in UTF-8 (the receive loop has
// re-coded a CP932 link's payload):
//   1 name      kept as sent; must be a valid channel name (1..32 bytes, no NUL, LF, CR)
//   2 acceptor  exactly "1": the sender accepted the link
//   3 topic     any text
//   4 limit     unsigned 16-bit decimal, "+" allowed; otherwise no limit
//   5 level     a level digit or word (parse_user_level); otherwise User
//   6 modes     signed 32-bit decimal, its low four bits (1 registered, 2 private, 4
//               moderated, 8 topic); otherwise 0
//   7..9        only from a Kestrum link: the marker, then "0" (not anonymous) or "1"
//               and a label holding something other than white space (anonymous under
//               it); anything else leaves the channel's anonymity as it is
// None for a field that does not decode, fewer than six fields or an invalid name;
// later fields are ignored. Pure and thread-safe.

#include <optional>
#include <string>

#include "channels/records/channel.hpp"
#include "links/frames/link_dialect.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

inline constexpr std::uint64_t kLinkChannelModerated = 4;

struct LinkChannelDefinition {
  LinkedChannelDefinition definition; // name as sent
  std::string key;                    // the name's channel key (ASCII lower case)
  bool acceptor_flag = false;         // field 2 as the peer sent it; nothing here acts on it
};

[[nodiscard]] std::optional<LinkChannelDefinition>
decode_link_channel_definition(const LinkFrame& frame, LinkDialect dialect);

} // namespace kestrum
