/*
 * Carries a cloak change to those who must see it: operators, guild peers, the user's own
 * terminals, channels, hotlist watchers and linked servers. A change enters by the user's own
 * command (finish_cloak_change), the administration (apply_cloak_change), a level change
 * (finish_level_uncloak) or a link (apply_linked_cloak_change), and each path runs only the steps
 * that it needs. The state is changed first, in the registry or the user directory, and the
 * announcements follow from the result. A service the runtime lacks is skipped or ends the call
 * early, and nothing is stored here.
 */
#include "commands/cloak_change.hpp"

#include <string>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "delivery/directory/channel_membership_port.hpp"
#include "delivery/messages/hotlist_watchers.hpp"
#include "delivery/directory/user_directory.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/guild_lookups.hpp"
#include "runtime/link_hook.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/privileged_notice.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;

// The privileged link message that carries a cloak change, "<name> 1" (cloaked) or
// "<name> 0".

std::string cloak_payload(std::string_view name, bool cloaked) {
  return std::string(name) + (cloaked ? " 1" : " 0");
}

// `what` becomes the second word of the line and tells which step fell short.
void cloak_degraded(std::string_view what) {
  DiagnosticLine("KESTRUM_CLOAK_DEGRADED " + std::string(what)).emit();
}

// The notice of the user's own terminals, in `utf8` or CP932; none when it cannot be framed.
std::optional<protocol::SharedBytes> own_cloak_notice(const SessionRuntime& runtime, bool cloaked,
                                                      const std::optional<NoticeTarget>& route,
                                                      bool utf8) {
  const std::string own(
      lookup_protocol_text(cloaked ? ProtocolTextKey::CLOAK_SELF : ProtocolTextKey::UNCLOAK_SELF,
                           runtime.language)
          .text());
  // The text's encoding and the frame's flag must agree, so both come from the same `utf8`.
  return encode_notice_frame(runtime.max_payload, route, protocol::encode_session_text(utf8, own),
                             utf8);
}

// The own notice queued to `terminal` within its budget; false when it was not queued.
bool queue_own_cloak_notice(const SessionRuntime& runtime, const SessionSnapshot& terminal,
                            bool cloaked) {
  // Each terminal has its own code page, so the frame is built per terminal and not shared among
  // them.
  const bool utf8 = terminal.identity.text_encoding != 0;
  auto frame = own_cloak_notice(runtime, cloaked, std::nullopt, utf8);
  if (!frame) {
    // The framing failure is named here; the false result then lets the caller count this terminal
    // as not told.
    cloak_degraded("sibling-notice");
    return false;
  }
  OutboxMessage message;
  message.frames.push_back(std::move(*frame));
  // Any status other than Sent counts as not queued; there is no retry.
  return try_send_within_byte_budget(terminal.outbox, std::move(message)).status ==
         OutboxSendStatus::Sent;
}

// The operators (with `actor` as the one who acted) and the guild peers.
void announce_cloak_change(const SessionRuntime& runtime, const CloakChange& change,
                           std::string_view actor) {
  auto [text, fields] = render_cloak_notice(runtime.language, change.name, change.cloaked, actor);
  (void)operator_notice_subscribers(runtime, protocol::kUserModeCloak, text, kCloakNoticeLabel,
                                    std::move(fields));
  if (runtime.guild_lookups && runtime.registry) {
    // The profile is read after the registry has made the change; a user without one is not
    // announced.
    if (const auto presence = runtime.registry->presence_profile_by_name(change.name)) {
      runtime.guild_lookups->announce_presence(*presence);
    }
  }
}

// The channels of the session, or of the first other terminal in a channel, then the
// hotlist watchers.
void project_cloak_change(const SessionRuntime& runtime, const CloakChange& change,
                       const SessionHandle& session) {
  if (runtime.channel_memberships) {
    ChannelMembershipPort& channels = *runtime.channel_memberships;
    SessionHandle terminal = session;
    const auto in_a_channel = [&](const SessionHandle& handle) {
      const auto names = channels.memberships_of_session(handle);
      // An unknown session (no list) and a session with an empty list both count as being in no
      // channel.
      return names && !names->empty();
    };
    // With the requester in no channel, a first sibling in none and a second in one, the second is
    // chosen. When no terminal is in a channel, `terminal` stays the requester and
    // show_cloak_change is still called with it.
    if (!in_a_channel(session) && runtime.registry) {
      for (const SessionSnapshot& other : runtime.registry->sibling_session_snapshots(session)) {
        if (in_a_channel(other.handle)) {
          terminal = other.handle;
          break;
        }
      }
    }
    if (!channels.show_cloak_change(terminal, change.cloaked)) {
      DiagnosticLine("KESTRUM_CLOAK_DEGRADED channel-visibility")
          .field("error", "session generation is no longer active")
          .emit();
    }
  }
  if (runtime.hotlist) {
    // Operators keep seeing a cloaked user: only the watchers below them are told.
    runtime.hotlist->notify_hotlist_watchers_except(change.name, !change.cloaked, change.link_speed,
                                                    {.exclude_privileged = true});
  }
}

} // namespace

SessionReplyBlocks finish_cloak_change(const SessionRuntime& runtime, const CloakChange& change,
                                       const SessionHandle& requester,
                                       const std::optional<NoticeTarget>& route, bool utf8) {
  // The user acted on himself, so his own name is the actor.
  announce_cloak_change(runtime, change, change.name);
  SessionReplyBlocks reply;
  // The requester gets its notice as the returned reply, not through its outbox. A notice that
  // cannot be framed leaves the reply empty, and the steps below still run.
  if (auto frame = own_cloak_notice(runtime, change.cloaked, route, utf8)) {
    reply.push_back(std::move(*frame));
  }
  if (runtime.registry) {
    for (const SessionSnapshot& other : runtime.registry->sibling_session_snapshots(requester)) {
      if (!queue_own_cloak_notice(runtime, other, change.cloaked)) {
        cloak_degraded("other-terminals");
      }
    }
  }
  project_cloak_change(runtime, change, requester);
  return reply;
}

void finish_level_uncloak(const SessionRuntime& runtime, std::string_view name,
                          std::uint8_t link_speed, bool local) {
  // A user who is not local has no terminals here, so for him only the hotlist step below runs.
  if (local && runtime.registry) {
    for (const SessionSnapshot& terminal :
         runtime.registry->snapshots_by_username(nick_key(name))) {
      if (!queue_own_cloak_notice(runtime, terminal, false)) {
        cloak_degraded("target-notice");
      }
    }
    if (runtime.guild_lookups) {
      if (const auto presence = runtime.registry->presence_profile_by_name(name)) {
        runtime.guild_lookups->announce_presence(*presence);
      }
    }
  }
  if (runtime.hotlist) {
    // `true` is the signed-on state; the other callers pass the negated cloak flag in this place.
    runtime.hotlist->notify_hotlist_watchers_except(name, true, link_speed,
                                                    {.exclude_privileged = true});
  }
}

std::uint8_t apply_cloak_change(const SessionRuntime& runtime, std::string_view name) {
  if (!runtime.registry) {
    return 2;
  }
  const std::string key = nick_key(name);
  // The registry is searched by the folded key, while the directory below takes the name as given.
  const std::optional<SessionSnapshot> user = runtime.registry->snapshot_by_username(key);
  if (!user) {
    const bool remote = runtime.user_directory && runtime.user_directory->lookup_network_user(name);
    return remote ? 3 : 2;
  }
  const CloakOutcome outcome = runtime.registry->set_cloak_state(user->handle, CloakRequest::Toggle);
  // The session can end between the snapshot above and this toggle, so a missing session is
  // answered here once more.
  if (outcome.kind == CloakOutcome::Kind::NotFound) {
    return 2;
  }
  if (outcome.kind != CloakOutcome::Kind::Changed) {
    return 3;
  }
  // `change` is read only after the outcome is known to be Changed.
  const CloakChange& change = *outcome.change;
  announce_cloak_change(runtime, change, runtime.console_username.read());
  bool offered = false;
  bool queued = false;
  for (const SessionSnapshot& terminal : runtime.registry->snapshots_by_username(key)) {
    offered = true;
    // The call must stand left of `||`: the other way round, the first success would short-circuit
    // it and the remaining terminals would get no notice.
    queued = queue_own_cloak_notice(runtime, terminal, change.cloaked) || queued;
  }
  // One line for the whole user, and only when no terminal took the notice: with two terminals and
  // one refusal nothing is written here, with two refusals one line is.
  if (offered && !queued) {
    cloak_degraded("target-notice");
  }
  project_cloak_change(runtime, change, user->handle);
  if (const std::shared_ptr<LinkHook> hook = user_update_hook(runtime)) {
    // Started without waiting, since this function is no coroutine; broadcast_cloak_to_links is
    // the awaited form.
    hook->start_privileged_broadcast(wire(MessageType::Cloak),
                                     cloak_payload(change.name, change.cloaked));
  }
  return change.cloaked ? 1 : 0;
}

// `name` is taken by value and `hook` is held as a shared_ptr, so both last in the coroutine frame
// while the relay is suspended.
boost::asio::awaitable<void> broadcast_cloak_to_links(const SessionRuntime& runtime,
                                                      std::string name, bool cloaked) {
  if (const std::shared_ptr<LinkHook> hook = user_update_hook(runtime)) {
    auto step =
        hook->broadcast_privileged_to_links(wire(MessageType::Cloak), cloak_payload(name, cloaked));
    co_await std::move(step);
  }
}

bool apply_linked_cloak_change(const SessionRuntime& runtime, std::string_view text,
                               std::int64_t link_id, std::int32_t link_slot) {
  // Cutting at the last space lets a name hold spaces itself: "ann lee 1" gives the name "ann lee"
  // and the state "1".
  const std::size_t space = text.rfind(' ');
  if (space == std::string_view::npos || runtime.user_directory == nullptr) {
    return false;
  }
  const std::string_view name = text.substr(0, space);
  const std::string_view state = text.substr(space + 1);
  // Stays empty for any state other than "1" or "0", which asks the directory to flip the current
  // one.
  std::optional<bool> requested;
  if (state == "1") {
    requested = true;
  } else if (state == "0") {
    requested = false;
  }
  RemoteCloakOutcome outcome =
      runtime.user_directory->set_remote_cloak_state(name, link_id, link_slot, requested);
  if (outcome.kind == RemoteCloakOutcome::Kind::NotFound) {
    return false;
  }
  // Already in the requested state: the message counts as handled, but nobody is told again.
  if (outcome.kind == RemoteCloakOutcome::Kind::Unchanged || !outcome.entry) {
    return true;
  }
  const NetworkUserView& user = *outcome.entry;
  auto [notice, fields] = render_cloak_notice(runtime.language, user.name, user.cloaked, user.name);
  (void)operator_notice_subscribers(runtime, protocol::kUserModeCloak, notice, kCloakNoticeLabel,
                                    std::move(fields));
  // The user has no session here, so the channels are given the directory's entry in place of a
  // session handle.
  if (runtime.channel_memberships && !runtime.channel_memberships->show_linked_cloak_change(user)) {
    DiagnosticLine("KESTRUM_CLOAK_DEGRADED linked-channel-visibility")
        .field("error", "channels unavailable")
        .emit();
  }
  if (runtime.hotlist) {
    runtime.hotlist->notify_hotlist_watchers_except(user.name, !user.cloaked, user.link_speed,
                                                    {.exclude_privileged = true});
  }
  return true;
}

} // namespace kestrum
