/*
 * Decides whether one user may ask another into a channel, then delivers the invitation and
 * remembers it. The event handler decodes the two names and calls invite_to_channel, which checks
 * the channel, the inviter and the target in that order and hands back the requester's frames plus
 * a flag for a target behind a link. Flooding to linked servers is left to the caller that reads
 * this flag. The other two handlers drop a remembered invitation and answer a membership question;
 * they share the runtime's memo and channel registry with the invitation.
 */
#include "channels/channel_invitation_events.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "channels/channel_command_relay.hpp"
#include "channels/channel_command_reply.hpp"
#include "channels/channel_target_user.hpp"
#include "channels/records/channel.hpp"
#include "channels/registry/channel_registry.hpp"
#include "channels/timed_nick_memo.hpp"
#include "core/unix_time.hpp"
#include "core/user_level.hpp"
#include "delivery/directory/user_directory.hpp"
#include "encoding/ascii_case.hpp"
#include "guild/guild_service.hpp"
#include "protocol/channels/channel_kick_invite.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/message_replies.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using Key = ProtocolTextKey;

// The guild's answer for a target that already sits in the channel on its server.
constexpr std::uint8_t kGuildInviteAlreadyMember = 1;

// The two frames of an invitation in the target's code page; none when either cannot be
// written.
std::optional<FrameList> invitation_frames(const SessionRuntime& runtime,
                                           const SessionSnapshot& target,
                                           std::string_view inviter, std::string_view channel,
                                           std::string_view topic) {
  // The frames are written for the invited terminal, so its encoding counts here, not the
  // inviter's; the value 1 selects UTF-8.
  const bool utf8 = target.identity.text_encoding == 1;
  const auto notice_bytes = render_channel_invite_notice(runtime.language, inviter, channel, utf8);
  const auto inviter_bytes = protocol::encode_session_text_strict(utf8, inviter);
  const auto channel_bytes = protocol::encode_session_text_strict(utf8, channel);
  // Both names must be writable exactly, since a replaced character would name another user or
  // channel. The topic is encoded separately and is not part of this test.
  if (!notice_bytes || !inviter_bytes || !channel_bytes) {
    return std::nullopt;
  }
  auto error = protocol::encode_error_message(*notice_bytes, runtime.max_payload);
  auto invite = protocol::encode_frame(
      protocol::encode_channel_invite(*inviter_bytes, *channel_bytes,
                                      protocol::encode_session_text(utf8, topic)),
      runtime.max_payload);
  if (!error || !invite) {
    return std::nullopt;
  }
  // The readable notice goes first and the 430 invitation second; the terminal receives them as
  // one notification.
  return FrameList{std::move(*error), std::move(*invite)};
}

} // namespace

ChannelInviteOutcome invite_to_channel(const SessionRuntime& runtime, const SessionSnapshot& requester,
                                       const ChannelCommandReply& reply,
                                       const ChannelInviteRequest& request) {
  return invite_to_channel(runtime, requester.identity.name,
                           user_level_number(requester.identity.level), reply, request);
}

ChannelInviteOutcome invite_to_channel(const SessionRuntime& runtime, const std::string& inviter,
                                       std::uint64_t level, const ChannelCommandReply& reply,
                                       const ChannelInviteRequest& request) {
  ChannelRegistry& channels = *runtime.channel_registry;

  // 1, 2. The channel and the requester's right to invite into it.
  auto snapshot = channels.channel_snapshot(request.channel);
  // The result has two layers: a failed lookup ends here without an answer, while a successful
  // lookup that found nothing goes on to the missing-channel branches below.
  if (!snapshot) {
    return {};
  }
  std::string channel_name;
  // The invitation shows the channel's topic; a channel that does not exist has none.
  std::string topic;
  if (*snapshot) {
    channel_name = (*snapshot)->name;
    topic = (*snapshot)->topic;
    // A channel counts as hidden when the registry gives no visible name for it. For a visible
    // channel without full_check the whole block is skipped, so neither membership nor the minimum
    // level is looked at: a plain client invitation into a visible channel passes whatever the
    // inviter's level.
    const bool hidden = !channels.visible_channel_name(request.channel);
    if (hidden || request.full_check) {
      auto standing = channels.member_status(request.channel, inviter, level);
      if (!standing) {
        return {};
      }
      // An inviter on a linked server is in the channel through its linked entries.
      const bool insider = (*standing && (*standing)->is_member) ||
                           is_moderator_or_above(saturated_user_level(level)) ||
                           linked_member_of(channels, inviter, (*snapshot)->name);
      // Being an insider does not replace the level test. A member, or a Moderator who is not in
      // the channel, is still refused when below the channel's minimum level.
      if (!insider || !level_number_at_least(level, (*snapshot)->min_level)) {
        return {reply.key(Key::PERMISSION_DENIED_BODY)};
      }
    }
  } else if (request.full_check) {
    return {reply.key(Key::NO_SUCH_CHANNEL)};
  } else if (!is_keyable_name(request.channel)) {
    return {};
  } else {
    // With no record to supply a display name, the lower-case form stands in: an invitation to
    // "#News" is shown and remembered as "#news". The topic stays empty.
    channel_name = encoding::ascii_lowercase(request.channel);
  }

  // 3, 4. The target, and whether it is in already.
  std::optional<ChannelTargetUser> target = find_channel_target_user(runtime, request.target);
  // A nick unknown here may belong to a guild peer. The guild call itself passes the invitation
  // on; just the already-member result is reported back, and other results leave the inviter
  // without an answer.
  if (!target) {
    // A user of a guild peer is invited through its own server.
    if (runtime.guild &&
        runtime.guild->relay_channel_invite(inviter, request.target, channel_name) == kGuildInviteAlreadyMember) {
      return {reply.key(Key::INVITE_ALREADY_MEMBER,
                        {{"target", request.target}, {"channel", channel_name}})};
    }
    return {};
  }
  // The level is passed as 0 because this lookup serves to read is_member; the target's rights
  // play no part in an invitation.
  auto target_standing = channels.member_status(channel_name, target->name, 0);
  if (!target_standing) {
    return {};
  }
  // A user on a linked server is found through its linked entries, so both sources must deny
  // membership before the invitation goes on.
  if ((*target_standing && (*target_standing)->is_member) ||
      linked_member_of(channels, target->name, channel_name)) {
    return {reply.key(Key::INVITE_ALREADY_MEMBER,
                      {{"target", target->name}, {"channel", channel_name}})};
  }

  // 5. A target behind a server link: its own server delivers the relayed request.
  if (!target->local) {
    // Leaves before any frame is built or memo written: this server has no terminal to deliver to,
    // so the caller has to relay the request.
    return ChannelInviteOutcome{.replies = {}, .target_behind_link = true};
  }

  // 6. The invitation, then the memo.
  std::optional<FrameList> frames =
      invitation_frames(runtime, *target->local, inviter, channel_name, topic);
  // Stops before delivery and memo, so an invitation the target could not be shown is not
  // remembered either.
  if (!frames) {
    return {};
  }
  const SessionSnapshot& terminal = *target->local;
  ChannelNotificationBatch batch;
  batch.notifications.push_back(
      ChannelNotification{std::move(*frames), terminal.outbox, terminal.control, terminal.handle});
  (void)channels.deliver_channel_notification_batch(std::move(batch));
  // Remembering needs both a memo and a clock reading. Without one of them the invitation has been
  // handed to delivery all the same and is just not remembered.
  if (const std::optional<std::uint64_t> now = unix_now(); runtime.invitation_memo && now) {
    runtime.invitation_memo->remember(target->name, channel_name, *now);
  }
  return {};
}

boost::asio::awaitable<EventCompletion> run_channel_invite_event(const SessionRuntime& runtime,
                                                                 HandlerSlotScope* /*slot*/,
                                                                 SessionEvent event) {
  auto command = decoded_channel_command(runtime, event, protocol::decode_channel_invite,
                                         Key::SHARE_INVALID_ARGUMENTS);
  if (!command) {
    co_return command.error();
  }
  // The reference points into command, which stays alive to the end of the coroutine and so across
  // the relay below.
  const protocol::ChannelInvite& invite = command->message;
  // The 430 layout names the invited user first and the channel second.
  const std::optional<std::string> channel = protocol::decode_session_text(event.utf8, invite.second);
  const std::optional<std::string> target = protocol::decode_session_text(event.utf8, invite.first);
  if (!channel || !target) {
    co_return complete_with_frames(event, {});
  }
  // A client command runs without the full check, so a channel that does not exist yet can be
  // invited into.
  ChannelInviteRequest request{
      .channel = *channel,
      .target = *target,
      .full_check = false,
  };
  ChannelInviteOutcome outcome =
      invite_to_channel(runtime, command->requester, command->reply, request);
  // The relay is awaited before the event is completed. It sends the original frame's text rather
  // than the decoded request, with the requester's name as actor.
  if (outcome.target_behind_link) {
    co_await relay_channel_command_to_links(runtime, event, command->requester.identity.name);
  }
  co_return complete_with_frames(event, std::move(outcome.replies));
}

boost::asio::awaitable<EventCompletion> run_forget_invitation_event(const SessionRuntime& runtime,
                                                                    HandlerSlotScope* /*slot*/,
                                                                    SessionEvent event) {
  std::optional<SessionSnapshot> requester = event_sender_snapshot(runtime, event);
  if (!requester) {
    co_return EventCompletion::RuntimeFailure;
  }
  const std::optional<std::uint64_t> now = unix_now();
  // The memo is addressed by the requester's own nick, the name under which invite_to_channel
  // stored the invitation when this user was its target. No clock reading means nothing is
  // dropped, and the answer is empty either way.
  if (runtime.invitation_memo && now) {
    (void)runtime.invitation_memo->forget(requester->identity.name, *now);
  }
  co_return complete_with_frames(event, {});
}

boost::asio::awaitable<EventCompletion>
run_channel_member_name_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                              SessionEvent event) {
  const auto* content = std::get_if<TextEventContent>(&event.content);
  std::optional<std::string> name;
  // The question is put for this one session, not for the nick, so another terminal of the same
  // user being in the channel does not count. A missing text, session or registry leads to the
  // same empty answer as not being a member.
  if (content != nullptr && event.session && runtime.channel_registry) {
    name = runtime.channel_registry->member_channel_name(*event.session, content->text);
  }
  FrameList answer;
  if (name) {
    // The block holds the bare bytes of the name, without a frame around them.
    answer.push_back(protocol::SharedBytes::freeze(std::move(*name)));
  }
  co_return complete_with_frames(event, std::move(answer));
}

} // namespace kestrum
