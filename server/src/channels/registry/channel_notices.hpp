#pragma once

// The server's own notice of a voice given or taken, told to the operators of one
// channel. Each gets a channel public message (403) from "Server" in the channel, with
// the notice text rendered in the notice's protocol language and written in the
// member's own text encoding.
//
// The builder walks the member list in order and returns one delivery per member that
// gets the notice. A member for whom the notice cannot be built (the channel name does
// not fit the member's CP932, or the frame exceeds max_payload) is skipped; the others
// still get theirs. The notice text itself is written lossily ("?" for characters CP932
// cannot hold).
//
// Pure: no lock, no I/O. The caller holds the channel registry's lock while it builds
// and hands the deliveries to the members' outgoing queues afterwards.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "channels/records/channel.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "texts/message_builders.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

// One channel member as the notice builders and the join and part fan-out
// (channel_join_fanout.hpp) read it.
struct ChannelNoticeMember {
  std::string_view nick;
  std::uint64_t level = 0;
  bool utf8 = false; // the member session's text encoding: UTF-8 when set, else CP932
};

// The notice for one member: the member's index in the list given to the builder (the
// caller maps it to that member's session and outgoing queue) and one encoded 403 frame.
struct ChannelNoticeDelivery {
  std::size_t member = 0;
  protocol::SharedBytes frame;
};

// What the builders share: the channel (its display name, and its operator rights for
// the voice notice), the protocol language of the text, and the payload limit of the
// live settings.
struct ChannelNoticeContext {
  const Channel& channel;
  ProtocolLanguage language = ProtocolLanguage::Japanese;
  std::size_t max_payload = 0;
};

// A voice change, told only to the members who hold operator rights in the channel.
[[nodiscard]] std::vector<ChannelNoticeDelivery>
build_voice_change_notices(const ChannelNoticeContext& context,
                           std::span<const ChannelNoticeMember> members, VoiceChange change,
                           std::string_view actor, std::string_view target);

} // namespace kestrum
