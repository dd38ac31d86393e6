#pragma once

// The channel definition a linked server sends (8008), as the receive side reads it and
// this server writes it:
//
//   8008 = name SP acceptor SP topic SP limit SP level SP modes [SP "kestrum-ext1" SP
//          anonymous SP label [SP operators SP voices SP bans]]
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
//   10..12      after those, the operator, voice and ban lists, each one field of
//               entries separated by spaces (empty: an empty list); an earlier build
//               sends none, and the channel's lists stay as they are
// None for a field that does not decode, fewer than six fields or an invalid name;
// later fields are ignored. Pure and thread-safe.

#include <optional>
#include <string>

#include "channels/records/channel.hpp"
#include "channels/records/channel_snapshot.hpp"
#include "links/frames/link_dialect.hpp"
#include "links/frames/link_frame.hpp"
#include "links/frames/link_frame_writer.hpp"

namespace kestrum {

inline constexpr std::uint64_t kLinkChannelModerated = 4;

struct LinkChannelDefinition {
  LinkedChannelDefinition definition; // name as sent
  std::string key;                    // the name's channel key (ASCII lower case)
  bool acceptor_flag = false;         // field 2 as the peer sent it; nothing here acts on it
};

[[nodiscard]] std::optional<LinkChannelDefinition>
decode_link_channel_definition(const LinkFrame& frame, LinkDialect dialect);

// Writes `entry` as the fields of an 8008: `acceptor` set on the side that accepted the
// link; with `extension` (for a Kestrum link) the marker, the anonymity and the three
// lists after the six fields every peer reads.
void write_link_channel_definition(LinkPayloadWriter& writer, const ChannelSyncEntry& entry,
                                   bool acceptor, bool extension);

// The 8008 of `entry` as this server floods it after a link's sync, in UTF-8 with the
// extension (a peer of another dialect gets it cut, adapt_link_frame); none when it does
// not fit a link frame.
[[nodiscard]] std::optional<LinkFrame> link_channel_definition_frame(const ChannelSyncEntry& entry);

} // namespace kestrum
