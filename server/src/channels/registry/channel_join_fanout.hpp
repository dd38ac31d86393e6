#pragma once

// Telling a channel's members that someone joined or left: the per-member step of the
// join and part fan-out, and the loops that collect its targets.
//
// For each member the step decides which frames it gets:
//   - a member line (406 joined / 407 parted) for the newcomer, unless the newcomer is
//     cloaked and the member is a Leech or User;
//   - with the announce-operator flag, and when the member holds operator rights in the
//     channel, a "Server" public message (403) saying the newcomer was set as operator.
// A member that gets neither is skipped. A frame that cannot be built for one member
// (a name its CP932 session cannot hold, a frame beyond max_payload) fails the whole
// fan-out with ChannelError::Encoding: the join or part is reported as failed and
// nobody is sent anything, so no member sees a partial announcement.
//
// Members, sessions and queues are the channel runtime's; the step reads only the
// member's nick, level and text encoding, and the loops report targets by the member's
// index in the list given. Pure: the caller holds the channel registry's lock (the
// channel passed in is read under it), and the step takes no lock and does no I/O.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "channels/records/channel.hpp"
#include "channels/records/channel_error.hpp"
#include "channels/registry/channel_notices.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

// The user who joined or left, as the channel shows it.
struct ChannelNewcomer {
  std::string_view shown_name;    // own name, or the anonymous identity in an anonymous channel
  std::uint64_t shared_files = 0; // the caller passes 0 in an anonymous channel
  bool cloaked = false;
  std::uint8_t link_speed = 0;
};

// What stays the same for every member of one join or part.
struct MembershipNotice {
  std::string_view channel_name; // the channel's display name (UTF-8)
  ChannelNewcomer newcomer;
  bool announce_operator = false; // tell operators that the newcomer was set as operator
  std::string_view server_alias;  // names the server in the operator notice
  ProtocolLanguage notice_language = ProtocolLanguage::Japanese;
  std::size_t max_payload = protocol::kWireMaxPayload;
};

// The frames for one member, in delivery order: the member line, then the operator
// notice. Empty when the member was chosen for the operator notice but the channel is
// gone.
using MemberFrames = std::vector<protocol::SharedBytes>;

// One member of a local join. `channel` is the channel looked up under the registry's
// lock, null when it is gone (then nobody holds operator rights in it). With
// `already_present` (another terminal of the same user is already a member) no member
// gets anything. None: the member is skipped.
[[nodiscard]] std::expected<std::optional<MemberFrames>, ChannelError>
notify_local_join_member(const Channel* channel, const MembershipNotice& notice,
                         bool already_present, const ChannelNoticeMember& member);

// One member of a join (`joining` set) or part by a user of a linked server.
[[nodiscard]] std::expected<std::optional<MemberFrames>, ChannelError>
notify_linked_membership_member(const Channel& channel, const MembershipNotice& notice,
                                bool joining, const ChannelNoticeMember& member);

// A member that gets frames, by its index in the member list.
struct FanoutTarget {
  std::size_t member = 0;
  MemberFrames frames;
};

// The steps above over a whole member list, in member order; the first failure ends
// the walk and no target list is produced.
[[nodiscard]] std::expected<std::vector<FanoutTarget>, ChannelError>
collect_local_join_targets(const Channel* channel, const MembershipNotice& notice,
                           bool already_present, std::span<const ChannelNoticeMember> members);

} // namespace kestrum
