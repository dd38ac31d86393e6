#include "channels/channel_membership_events.hpp"

#include "core/diagnostic_line.hpp"

#include <algorithm>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "channels/channel_link_relay.hpp"
#include "channels/channel_list.hpp"
#include "channels/default_neighbours.hpp"
#include "channels/member_share_count_read.hpp"
#include "channels/registry/channel_notification_release.hpp"
#include "channels/registry/channel_membership_view.hpp"
#include "channels/timed_nick_memo.hpp"
#include "core/diagnostic_line.hpp"
#include "core/unix_time.hpp"
#include "core/user_level.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/link_hook.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/notice_frames.hpp"
#include "texts/text_providers.hpp"

namespace kestrum {

namespace {

constexpr std::string_view kMembershipNotices = "channel-membership";

// The answer of one join or part, in whichever reply form the event carries.
class MembershipAnswer {
public:
  explicit MembershipAnswer(SessionEvent& event) : reply_(std::move(event.reply)) {}

  // Sends the frames and hands over the notices for the other members. With the plain
  // reply of frame blocks the notices are delivered here, after the frames were handed
  // over; without any reply they are delivered at once.
  void send(const SessionRuntime& runtime, std::vector<protocol::SharedBytes> frames,
            ChannelNotificationBatch notices) {
    DeferredRelease release =
        channel_notification_release(runtime.channel_registry, std::move(notices),
                                     kMembershipNotices);
    if (auto* full = std::get_if<OneShotSender<ChannelMembershipReply>>(&reply_)) {
      // When the requester is gone the reply is dropped, which releases the notices.
      (void)full->send(ChannelMembershipReply{std::move(frames), std::move(release)});
      return;
    }
    if (auto* blocks = std::get_if<OneShotSender<SessionReplyBlocks>>(&reply_)) {
      (void)blocks->send(std::move(frames));
    }
    release.release();
  }

private:
  SessionEventReply reply_;
};

// The channel argument: the whole payload, decoded leniently.
std::optional<std::string> channel_argument(const SessionEvent& event) {
  const auto* content = std::get_if<FrameEventContent>(&event.content);
  if (content == nullptr) {
    return std::nullopt;
  }
  return protocol::decode_session_text_lossy(event.utf8, content->frame.payload.view());
}

// The one 404 of a join refused with `error` (InvalidChannel to PermissionDenied); none for
// the failures.
std::optional<std::vector<protocol::SharedBytes>>
refusal_frames(const SessionRuntime& runtime, ChannelError error, bool utf8) {
  const std::optional<std::string> text =
      ProtocolTextSource(runtime.language).channel_join_error_text(static_cast<std::uint8_t>(error));
  if (!text) {
    return std::nullopt;
  }
  return encode_error_text_frame(runtime.max_payload, *text, utf8, true);
}

} // namespace

bool is_invitation_reference(std::string_view channel) noexcept {
  return !channel.empty() &&
         std::all_of(channel.begin(), channel.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- Default neighbours ----------------------------------------------------------------

std::optional<std::string>
ChannelMembershipNeighbours::recall_invitation(const SessionRuntime& runtime,
                                               std::string_view nick) const {
  if (!runtime.invitation_memo) {
    return std::nullopt;
  }
  // A clock before 1970 cannot date an invitation.
  const std::optional<std::uint64_t> now = unix_now();
  if (!now) {
    return std::nullopt;
  }
  return runtime.invitation_memo->recall(nick, *now);
}

void ChannelMembershipNeighbours::show_member_share_count(
    const SessionRuntime& runtime, const SessionHandle& session,
    std::optional<std::uint64_t> count) const {
  if (runtime.channel_registry && count) {
    ChannelMembershipView(*runtime.channel_registry).show_share_count(session, *count);
  }
}

boost::asio::awaitable<void>
ChannelMembershipNeighbours::broadcast_channel_to_links(const SessionRuntime& runtime,
                                                        ChannelLinkBroadcast change) const {
  std::shared_ptr<ChannelRegistry> channels = runtime.channel_registry;
  std::shared_ptr<SessionRegistry> sessions = runtime.registry;
  std::shared_ptr<GuildService> guild = runtime.guild;
  if (std::shared_ptr<LinkHook> hook = user_update_hook(runtime)) {
    co_await hook->relay_channel_membership(change.joined, std::move(change.nick),
                                            std::move(change.channel), change.operator_rights,
                                            change.listed_operator, std::move(channels),
                                            std::move(sessions), std::move(guild));
    co_return;
  }
  relay_channel_membership_without_links(channels.get(), sessions.get(), guild.get(),
                                         change.joined, change.nick, change.channel);
}

boost::asio::awaitable<void>
ChannelMembershipNeighbours::force_enter_re_check(const SessionRuntime& /*runtime*/,
                                                  SessionHandle /*session*/,
                                                  std::string /*channel*/) const {
  co_return;
}

// ---- The events ------------------------------------------------------------------------

boost::asio::awaitable<EventCompletion> run_channel_join_event(const SessionRuntime& runtime,
                                                               HandlerSlotScope* /*slot*/,
                                                               SessionEvent event) {
  return execute_channel_join_event(runtime, std::move(event),
                                    default_neighbours<ChannelMembershipNeighbours>());
}

boost::asio::awaitable<EventCompletion> run_channel_part_event(const SessionRuntime& runtime,
                                                               HandlerSlotScope* /*slot*/,
                                                               SessionEvent event) {
  return execute_channel_part_event(runtime, std::move(event),
                                    default_neighbours<ChannelMembershipNeighbours>());
}

boost::asio::awaitable<EventCompletion>
execute_channel_join_event(const SessionRuntime& runtime, SessionEvent event,
                           const ChannelMembershipNeighbours& neighbours) {
  MembershipAnswer answer(event);
  const bool utf8 = event.utf8;
  const std::optional<std::string> argument = channel_argument(event);
  if (!event.session || !argument || !runtime.registry || !runtime.channel_registry ||
      !runtime.channel_list) {
    co_return EventCompletion::RuntimeFailure;
  }
  const SessionHandle session = *event.session;
  // The member entry is made from the live session; without one there is nobody to
  // enter (and nobody to answer).
  const std::optional<SessionSnapshot> snapshot = runtime.registry->snapshot_by_session(session);
  if (!snapshot) {
    co_return EventCompletion::RuntimeFailure;
  }

  // 1. An all-digit argument may stand for the channel of a pending invitation.
  std::string channel = *argument;
  bool from_invitation = false;
  if (is_invitation_reference(channel)) {
    if (std::optional<std::string> invited =
            neighbours.recall_invitation(runtime, snapshot->identity.name)) {
      channel = std::move(*invited);
      from_invitation = true;
    }
  }

  // While the session's first share list is still registering, its joins wait for the
  // force-enter settle, which makes them after the forced channels.
  if (tracked_session_contains(runtime, session) && runtime.deferred_autojoins) {
    {
      const std::lock_guard lock(runtime.deferred_autojoins->mutex);
      runtime.deferred_autojoins->entries[session].push_back(channel);
    }
    answer.send(runtime, {}, ChannelNotificationBatch{});
    co_return EventCompletion::Completed;
  }

  // 2. The member entry, with the live shared-file count (read on the pool).
  const std::optional<std::uint64_t> shares = co_await read_member_share_count(runtime, session);
  ChannelMember member =
      channel_member_of(*snapshot, shares.value_or(snapshot->identity.shared_files));
  member.utf8 = utf8;

  // 3, 4. Storage first, then the live change.
  std::expected<ChannelJobData, ChannelError> job =
      co_await runtime.channel_list->await_join_job(channel);
  std::expected<ChannelMembershipChange, ChannelError> joined = std::unexpected(ChannelError::Storage);
  if (job) {
    joined = ChannelMembershipView(*runtime.channel_registry).join(ChannelJoinRequest{
        .session = session,
        .member = member,
        .channel = channel,
        .job = std::move(*job),
        .policy_checks = !from_invitation,
        // A join under the creation rules completes a new channel's name with "#"
        // while the setting asks for it; an invitation join never creates one.
        .hash_prefix = !from_invitation &&
                       runtime.prepend_channel_hash->load(std::memory_order_relaxed),
        .announce_operator = runtime.show_operators->load(std::memory_order_relaxed),
        .server_alias = announced_server_name(runtime),
    });
  } else {
    joined = std::unexpected(job.error());
  }

  // 5. Refusals the user is told about; the other errors end the event unanswered.
  if (!joined && joined.error() == ChannelError::Encoding) {
    // A frame of the join could not be built for the joiner or a member: the joiner's
    // session stays open (a dropped reply would close it) and gets nothing.
    DiagnosticLine("KESTRUM_CHANNEL_MEMBERSHIP_DEGRADED join")
        .field("error", error_text(ChannelError::Encoding))
        .emit();
    answer.send(runtime, {}, ChannelNotificationBatch{});
    co_return EventCompletion::Completed;
  }
  if (!joined) {
    std::optional<std::vector<protocol::SharedBytes>> refusal =
        refusal_frames(runtime, joined.error(), utf8);
    if (!refusal) {
      co_return EventCompletion::RuntimeFailure;
    }
    answer.send(runtime, std::move(*refusal), ChannelNotificationBatch{});
    co_return EventCompletion::Completed;
  }
  ChannelMembershipChange& change = *joined;

  // 6. The joiner's rights, as linked servers are told them: only a User has any.
  ChannelMemberAccess access;
  if (is_level_number(member.level, UserLevel::User) && change.canonical_name) {
    access = ChannelMembershipView(*runtime.channel_registry)
                 .member_access(member.nick, member.level, *change.canonical_name);
  }

  // 7, 8. The share count shown, then the answer.
  if (change.member_changed) {
    neighbours.show_member_share_count(runtime, session, shares);
  }
  const bool relay = change.member_changed && change.link_relay && change.canonical_name;
  std::optional<std::string> canonical = change.canonical_name;
  answer.send(runtime, std::move(change.frames), std::move(change.notifications));

  // 9. Linked servers, after the answer.
  if (relay) {
    ChannelLinkBroadcast broadcast{
        .nick = member.nick,
        .channel = std::move(*canonical),
        .joined = true,
        .operator_rights = access.operator_rights,
        .listed_operator = access.listed_operator,
    };
    co_await neighbours.broadcast_channel_to_links(runtime, std::move(broadcast));
  }
  co_return EventCompletion::Completed;
}

boost::asio::awaitable<EventCompletion>
execute_channel_part_event(const SessionRuntime& runtime, SessionEvent event,
                           const ChannelMembershipNeighbours& neighbours) {
  MembershipAnswer answer(event);
  const std::optional<std::string> argument = channel_argument(event);
  if (!event.session || !argument || !runtime.channel_registry || !runtime.channel_list) {
    co_return EventCompletion::RuntimeFailure;
  }
  const SessionHandle session = *event.session;

  // 1, 2. Storage first, then the live change; every error ends the event unanswered.
  std::expected<ChannelJobData, ChannelError> job =
      co_await runtime.channel_list->await_part_job(*argument);
  if (!job) {
    co_return EventCompletion::RuntimeFailure;
  }
  std::expected<ChannelMembershipChange, ChannelError> left =
      ChannelMembershipView(*runtime.channel_registry).leave(ChannelPartRequest{
          .session = session,
          .channel = *argument,
          .job = std::move(*job),
      });
  if (!left && left.error() == ChannelError::Encoding) {
    // The 401 cannot be built in the terminal's encoding: the member stays, the session
    // stays open and gets nothing.
    DiagnosticLine("KESTRUM_CHANNEL_MEMBERSHIP_DEGRADED part")
        .field("error", error_text(ChannelError::Encoding))
        .emit();
    answer.send(runtime, {}, ChannelNotificationBatch{});
    co_return EventCompletion::Completed;
  }
  if (!left) {
    co_return EventCompletion::RuntimeFailure;
  }
  ChannelMembershipChange& change = *left;

  // 3. The channel left, kept for the force-enter re-check.
  std::optional<std::string> left_channel;
  if (change.member_changed) {
    left_channel = change.canonical_name;
  }

  // 4. Linked servers, before the answer. The nick is the session's own (closing
  // allowed: a part that raced the session's end still names its user).
  if (change.member_changed && change.link_relay && change.canonical_name && runtime.registry) {
    if (std::optional<std::string> nick = runtime.registry->username_of_session(session)) {
      ChannelLinkBroadcast broadcast{
          .nick = std::move(*nick),
          .channel = *change.canonical_name,
          .joined = false,
      };
      co_await neighbours.broadcast_channel_to_links(runtime, std::move(broadcast));
    }
  }

  // 5. The answer.
  answer.send(runtime, std::move(change.frames), std::move(change.notifications));

  // 6. A forced channel takes the user back.
  if (left_channel) {
    std::string channel = std::move(*left_channel);
    co_await neighbours.force_enter_re_check(runtime, session, std::move(channel));
  }
  co_return EventCompletion::Completed;
}

} // namespace kestrum
