/*
 * Puts a user out of a channel on behalf of an operator. The handler decodes the command, checks
 * the actor's rights, the target's membership and the level rule, then has carry_out_channel_kick
 * remove the target and sort the resulting frames by reader: the actor, the departed terminals and
 * the members who remain. The handler completes the actor's answer first, delivers the other two
 * groups next and relays the command to linked servers last, and just when somebody was removed.
 */
#include "channels/channel_kick_event.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channels/channel_command_reply.hpp"
#include "channels/channel_list.hpp"
#include "channels/channel_target_user.hpp"
#include "channels/records/channel.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/user_level.hpp"
#include "delivery/directory/user_directory.hpp"
#include "encoding/unicode_case.hpp"
#include "protocol/channels/channel_kick_invite.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/link_command_relay.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {
namespace {

using Key = ProtocolTextKey;

// A linear search, sized for the few terminals one nick has.
bool is_departed(const std::vector<SessionHandle>& departed, const SessionHandle& handle) {
  return std::ranges::find(departed, handle) != departed.end();
}

// The notices of `batch` whose recipients are still in the channel.
void keep_remaining(ChannelNotificationBatch& into, std::vector<ChannelNotification> notices,
                    const std::vector<SessionHandle>& departed) {
  for (ChannelNotification& notice : notices) {
    if (!is_departed(departed, notice.recipient)) {
      into.notifications.push_back(std::move(notice));
    }
  }
}

// A kicked terminal reads why it was put out before its own part line; the notice is
// taken out of `notices` so that only the remaining members' copies are left there.
void give_departed_their_notice(ChannelKickDone& done, std::vector<ChannelNotification>& notices,
                                const std::vector<SessionHandle>& departed,
                                const std::optional<SessionHandle>& actor_terminal) {
  for (ChannelNotification& notice : notices) {
    // Notices for remaining members are left untouched for keep_remaining.
    if (!is_departed(departed, notice.recipient) || notice.frames.empty()) {
      continue;
    }
    std::vector<protocol::SharedBytes>* frames = nullptr;
    // The actor's own terminal reads its frames from the event's answer, so its notice is joined
    // to that answer instead of being delivered separately.
    if (actor_terminal && notice.recipient == *actor_terminal) {
      frames = &done.actor_frames;
    } else {
      auto own = std::ranges::find(done.departures.notifications, notice.recipient,
                                   &ChannelNotification::recipient);
      // A terminal whose departure produced no frames has no entry yet; its kick notice then
      // becomes the entry.
      if (own == done.departures.notifications.end()) {
        done.departures.notifications.push_back(std::move(notice));
        continue;
      }
      frames = &own->frames;
    }
    // Inserted at the front: with a part line P already waiting and a kick notice K, the terminal
    // reads K, then P.
    frames->insert(frames->begin(), std::make_move_iterator(notice.frames.begin()),
                   std::make_move_iterator(notice.frames.end()));
    notice.frames.clear();
  }
}

} // namespace

// A target below the actor's level can be kicked, operator or not. At the same level or above, the
// kick passes just for an actor of exactly User level against a target without operator rights. So
// one User operator may kick a plain member of equal or higher level but not a fellow operator,
// and a Moderator may not kick another Moderator.
bool kick_permitted(std::uint64_t actor_level, std::uint64_t target_level,
                    bool target_operator) noexcept {
  const bool user_actor = is_level_number(actor_level, UserLevel::User);
  return !(level_number_at_least(target_level, actor_level) && (!user_actor || target_operator));
}

boost::asio::awaitable<EventCompletion> run_channel_kick_event(const SessionRuntime& runtime,
                                                               HandlerSlotScope* /*slot*/,
                                                               SessionEvent event) {
  // Tested up front because carry_out_channel_kick uses the channel list without testing it. The
  // registry needs no test here: decoded_channel_command has already refused a runtime without
  // one.
  if (!runtime.channel_list) {
    co_return EventCompletion::RuntimeFailure;
  }
  auto command = decoded_channel_command(runtime, event, protocol::decode_kick,
                                         Key::WRONG_NUMBER_OF_ARGUMENTS);
  if (!command) {
    co_return command.error();
  }
  ChannelRegistry& channels = *runtime.channel_registry;
  const ChannelCommandReply& reply = command->reply;
  const protocol::ChannelKick& kick = command->message;
  const std::optional<std::string> channel = protocol::decode_session_text(event.utf8, kick.channel);
  const std::optional<std::string> nick =
      channel ? protocol::decode_session_text(event.utf8, kick.user) : std::nullopt;
  const std::optional<std::string> reason =
      nick ? protocol::decode_session_text(event.utf8, kick.reason) : std::nullopt;
  // Channel, nick and reason are decoded in a chain where a failure empties the rest, so this one
  // test covers all three.
  if (!reason) {
    co_return complete_with_frames(event, {});
  }

  // The channel and the actor's standing in it.
  const std::string& actor = command->requester.identity.name;
  const std::uint64_t actor_level = user_level_number(command->requester.identity.level);
  auto snapshot = channels.channel_snapshot(*channel);
  if (!snapshot) {
    co_return EventCompletion::RuntimeFailure;
  }
  auto standing = channels.member_status(*channel, actor, actor_level);
  if (!standing) {
    co_return EventCompletion::RuntimeFailure;
  }
  // A lookup that failed was handled above as a runtime failure; here the lookups worked and one
  // of them found no channel.
  if (!*snapshot || !*standing) {
    co_return complete_with_frames(event, reply.key(Key::NO_SUCH_CHANNEL));
  }
  if (!(*standing)->has_operator_rights) {
    co_return complete_with_frames(event, reply.key(Key::PERMISSION_DENIED_BODY));
  }
  // From here on the registry's own spelling of the name is used, not the one the actor typed.
  const std::string channel_name = (*snapshot)->name;

  // The target, its place in the channel and the permission rule.
  const std::optional<ChannelTargetUser> target = find_channel_target_user(runtime, *nick);
  if (!target) {
    co_return complete_with_frames(event, reply.key(Key::NO_SUCH_USER));
  }
  auto target_standing = channels.member_status(channel_name, target->name, target->level);
  if (!target_standing || !*target_standing) {
    co_return EventCompletion::RuntimeFailure;
  }
  // A user who exists but is not in the channel gets the same answer as an unknown nick. Members
  // on linked servers are recognised by their linked entries.
  if (!(*target_standing)->is_member && !linked_member_of(channels, target->name, channel_name)) {
    co_return complete_with_frames(event, reply.key(Key::NO_SUCH_USER));
  }
  if (!kick_permitted(actor_level, target->level, (*target_standing)->has_operator_rights)) {
    co_return complete_with_frames(event, reply.key(Key::PERMISSION_DENIED_BODY));
  }
  // The event is a by-value parameter and lives as long as the coroutine, so the frame can still
  // be read after the kick has suspended.
  const protocol::Frame* frame = event_frame(event);
  // A named order moved in: the coroutine then owns a properly moved copy.
  ChannelKickOrder order{.channel = channel_name,
                         .actor = actor,
                         .actor_cloaked = command->requester.identity.cloaked,
                         .target = target->name,
                         .target_local = target->local.has_value(),
                         .reason = *reason,
                         .actor_terminal = event.session};
  auto kicked = co_await carry_out_channel_kick(runtime, std::move(order));
  if (!kicked) {
    co_return EventCompletion::RuntimeFailure;
  }
  // The actor's frames are moved into the answer before deliver() empties the two batches; the
  // completion is kept and returned once the relay is done.
  const EventCompletion completion = complete_with_frames(event, std::move(kicked->actor_frames));
  kicked->deliver(channels);
  // A kick that removed nobody here is not relayed.
  if (kicked->removed && frame != nullptr) {
    // Every linked server runs the same kick for its own members.
    co_await broadcast_channel_text_to_links(
        runtime, protocol::wire(protocol::MessageType::ChannelKick), actor,
        protocol::decode_session_text_lossy(event.utf8, frame->payload.view()));
  }
  co_return completion;
}

// Departed terminals are served before the remaining members. Both batches are moved out, so a
// second call would have nothing to deliver.
void ChannelKickDone::deliver(ChannelRegistry& channels) {
  (void)channels.deliver_channel_notification_batch(std::move(departures));
  (void)channels.deliver_channel_notification_batch(std::move(members));
}

boost::asio::awaitable<std::expected<ChannelKickDone, ChannelError>>
carry_out_channel_kick(const SessionRuntime& runtime, ChannelKickOrder order) {
  ChannelRegistry& channels = *runtime.channel_registry;
  // Prepared before anyone leaves, because give_departed_their_notice later looks for the
  // departing terminals' copies among these notices.
  auto kick_notices =
      channels.kick_notifications(order.channel, order.actor, order.actor_cloaked, order.target, order.reason);
  if (!kick_notices) {
    co_return std::unexpected(kick_notices.error());
  }
  ChannelKickDone done;
  ChannelNotificationBatch part_notices;
  std::vector<SessionHandle> departed;
  if (!order.target_local) {
    // A member on a linked server: its entries here go, and the members are told.
    if (!runtime.user_directory) {
      // Without a directory there are no linked entries to remove; the result has removed still
      // false, so nothing is delivered or relayed.
      co_return done;
    }
    for (const NetworkUserView& entry : runtime.user_directory->remote_user_entries(order.target)) {
      auto presence =
          channels.set_linked_presence(order.channel, entry.name, entry.link_id, entry.link_slot, false);
      if (!presence) {
        co_return std::unexpected(presence.error());
      }
      // An entry that was not in the channel does not count as a removal. Other outcomes do, but
      // just Changed also yields a notice for the members.
      if (*presence == LinkedPresenceOutcome::Unchanged) {
        continue;
      }
      done.removed = true;
      if (*presence != LinkedPresenceOutcome::Changed) {
        continue;
      }
      auto notices = channels.linked_membership_notices(
          linked_membership_notice_of(entry, entry.name, order.channel, false));
      // The entry is already gone at this point, so a notice that could not be made is left out
      // and the kick goes on.
      if (notices) {
        std::ranges::move(*notices, std::back_inserter(part_notices.notifications));
      }
    }
  } else {
    // The registry is searched by the lower-case nick: "Anna" is looked up as "anna".
    const std::string key = encoding::unicode_lowercase(order.target);
    // A nick can have several terminals here, and the kick takes each one out in turn. One that
    // fails to leave, or was not in the channel, is skipped without stopping the others.
    for (SessionSnapshot& terminal : runtime.registry->snapshots_by_username(key)) {
      // Awaited anew for each terminal, since the job is moved into that terminal's part request.
      std::expected<ChannelJobData, ChannelError> job =
          co_await runtime.channel_list->await_part_job(order.channel);
      if (!job) {
        continue;
      }
      auto left = channels.leave_channel(
          ChannelPartRequest{.session = terminal.handle, .channel = order.channel, .job = std::move(*job)});
      if (!left || !left->member_changed) {
        continue;
      }
      departed.push_back(terminal.handle);
      if (order.actor_terminal && terminal.handle == *order.actor_terminal) {
        append_frames(done.actor_frames, std::move(left->frames));
      } else if (!left->frames.empty()) {
        done.departures.notifications.push_back(ChannelNotification{
            std::move(left->frames), terminal.outbox, terminal.control, terminal.handle});
      }
      // Collected without filtering, as a recipient may itself be next to go. With terminals A and
      // B of one nick, A's leaving can produce a notice for B; once B has left too, keep_remaining
      // drops it by the finished departed list.
      for (ChannelNotification& notice : left->notifications.notifications) {
        part_notices.notifications.push_back(std::move(notice));
      }
    }
    done.removed = !departed.empty();
  }
  if (done.removed) {
    // Must run before the next step, which moves the kick notices away. For a target on a linked
    // server departed is empty, so this changes nothing and the members keep all their notices.
    give_departed_their_notice(done, *kick_notices, departed, order.actor_terminal);
    // Kick notices are added before part notices, so a remaining member is told of the kick first
    // and of the departure second.
    keep_remaining(done.members, std::move(*kick_notices), departed);
    keep_remaining(done.members, std::move(part_notices.notifications), departed);
  }
  co_return done;
}

} // namespace kestrum
