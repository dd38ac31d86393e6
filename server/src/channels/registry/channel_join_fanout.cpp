/*
 * Builds the frames that the members of a channel are to receive when a user joins or leaves it,
 * without sending them. The public functions lead to notify_member, which decides what a member
 * gets to see and has it written in that member's encoding. Its result has three outcomes: frames,
 * an empty optional for a member who gets nothing, and an error. For a local join,
 * collect_local_join_targets runs this over the given members and answers either the complete list
 * of targets or the first error.
 */
#include "channels/registry/channel_join_fanout.hpp"

#include <string>
#include <utility>

#include "core/user_level.hpp"
#include "protocol/channels/channel_membership.hpp"
#include "protocol/channels/channel_text.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {

namespace {

using protocol::SharedBytes;

// The 406 / 407 line for the newcomer, names written strictly in the member's encoding.
std::expected<SharedBytes, ChannelError> member_line(const MembershipNotice& notice, bool joining,
                                                     const ChannelNoticeMember& member) {
  // The encoded names stay in these locals until the frame is built, as the frame encoder is given
  // only views of them.
  const auto channel = protocol::encode_session_bytes_strict(notice.channel_name, member.utf8);
  const auto name = protocol::encode_session_bytes_strict(notice.newcomer.shown_name, member.utf8);
  if (!channel || !name) {
    return std::unexpected(ChannelError::Encoding);
  }
  const auto type = joining ? protocol::MessageType::ChannelMemberJoined
                            : protocol::MessageType::ChannelMemberParted;
  auto frame = protocol::encode_channel_member_line(protocol::wire(type), channel->view(),
                                                    name->view(), notice.newcomer.shared_files,
                                                    notice.newcomer.link_speed, notice.max_payload);
  if (!frame) {
    return std::unexpected(ChannelError::Encoding);
  }
  return std::move(*frame);
}

// "{server_alias} set {username} as operator on channel {channel}." from "Server",
// written strictly: a newcomer whose name the member cannot read fails here
// as it does in the member line.
std::expected<SharedBytes, ChannelError> operator_notice(const MembershipNotice& notice,
                                                         const ChannelNoticeMember& member) {
  // The text is rendered in the language of the notice, not of the member, so members differ only
  // in its encoding.
  const std::string text =
      render_protocol_text(ProtocolTextKey::SERVER_CHANOP, notice.notice_language,
                           {{"server_alias", notice.server_alias},
                            {"username", notice.newcomer.shown_name},
                            {"channel", notice.channel_name}});
  const auto channel = protocol::encode_session_bytes_strict(notice.channel_name, member.utf8);
  const auto body = protocol::encode_session_bytes_strict(text, member.utf8);
  if (!channel || !body) {
    return std::unexpected(ChannelError::Encoding);
  }
  auto frame =
      protocol::encode_public_message(channel->view(), "Server", body->view(), notice.max_payload);
  if (!frame) {
    return std::unexpected(ChannelError::Encoding);
  }
  return std::move(*frame);
}

// The shared part of both steps. `channel` is null when a local join's channel is gone.
std::expected<std::optional<MemberFrames>, ChannelError>
notify_member(const Channel* channel, const MembershipNotice& notice, bool joining,
              const ChannelNoticeMember& member) {
  // Two independent tests: a cloaked newcomer's line goes only to moderators and above, the
  // operator notice only to members with operator rights, so a member may get either, both or
  // neither. When both apply, the member line comes first. With a null channel the rights cannot
  // be checked, and the notice is left out while the line can still go.
  const bool sees_newcomer =
      is_moderator_or_above(saturated_user_level(member.level)) || !notice.newcomer.cloaked;
  const bool gets_operator_notice = notice.announce_operator && channel != nullptr &&
                                    channel->has_operator_rights(member.nick, member.level);
  if (!sees_newcomer && !gets_operator_notice) {
    return std::nullopt;
  }
  MemberFrames frames;
  if (sees_newcomer) {
    auto line = member_line(notice, joining, member);
    if (!line) {
      return std::unexpected(line.error());
    }
    frames.push_back(std::move(*line));
  }
  if (gets_operator_notice) {
    auto frame = operator_notice(notice, member);
    if (!frame) {
      return std::unexpected(frame.error());
    }
    frames.push_back(std::move(*frame));
  }
  return frames;
}

// Stops at the first member whose step fails and discards the targets gathered so far, so no
// partial list gets out. Each target carries the member's index in the span, not its place in the
// result: of members 0, 1 and 2, where 1 gets nothing, the targets hold 0 and 2.
template <typename Step>
std::expected<std::vector<FanoutTarget>, ChannelError>
collect_targets(std::span<const ChannelNoticeMember> members, Step&& step) {
  std::vector<FanoutTarget> targets;
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto frames = step(members[i]);
    if (!frames) {
      return std::unexpected(frames.error());
    }
    if (*frames) {
      targets.push_back(FanoutTarget{i, std::move(**frames)});
    }
  }
  return targets;
}

} // namespace

std::expected<std::optional<MemberFrames>, ChannelError>
notify_local_join_member(const Channel* channel, const MembershipNotice& notice,
                         bool already_present, const ChannelNoticeMember& member) {
  // The flag holds for the whole join, so with it set collect_local_join_targets answers an empty
  // list, not an error.
  if (already_present) {
    return std::nullopt;
  }
  return notify_member(channel, notice, true, member);
}

// Serves joins and departures alike. The channel is a reference here, so the operator notice
// depends only on announce_operator and the member's rights.
std::expected<std::optional<MemberFrames>, ChannelError>
notify_linked_membership_member(const Channel& channel, const MembershipNotice& notice,
                                bool joining, const ChannelNoticeMember& member) {
  return notify_member(&channel, notice, joining, member);
}

std::expected<std::vector<FanoutTarget>, ChannelError>
collect_local_join_targets(const Channel* channel, const MembershipNotice& notice,
                           bool already_present, std::span<const ChannelNoticeMember> members) {
  return collect_targets(members, [&](const ChannelNoticeMember& member) {
    return notify_local_join_member(channel, notice, already_present, member);
  });
}

} // namespace kestrum
