#include "linked_commands/linked_channel_roles.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "channels/channel_list.hpp"
#include "channels/channel_voice_event.hpp"
#include "channels/registry/channel_registry.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/unicode_case.hpp"
#include "linked_commands/linked_channel_commands.hpp"
#include "links/frames/synced_channel_grant.hpp"
#include "protocol/channels/channel_flags_line.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

namespace {

using O = LinkCommandOutcome;

bool role_target_in_channel(const SessionRuntime& runtime, const std::string& member,
                            const std::string& channel) {
  ChannelRegistry& channels = *runtime.channel_registry;
  if (runtime.registry && runtime.registry->snapshot_by_username(encoding::unicode_lowercase(member))) {
    const auto present = channels.has_member_named(channel, member);
    return present && *present;
  }
  const std::string key = encoding::ascii_lowercase(channel);
  return std::ranges::any_of(channels.channels_of_linked_user(member, std::nullopt),
                             [&](const std::string& name) { return encoding::ascii_lowercase(name) == key; });
}

// The server that made the change, as it is shown: the linked server whose id the line
// names when its route is known, else this server by its display name.
std::string role_actor_name(const LinkedCommandContext& context, std::string_view number) {
  if (const std::optional<std::int32_t> id = protocol::check_positive_i32(parse_i64_or(number, 0))) {
    if (const UserDirectory* directory = context.directory()) {
      if (auto route = directory->route_for_link(*id)) {
        if (!route->shown_name().empty()) {
          return route->shown_name();
        }
      }
    }
  }
  return announced_server_name(*context.runtime);
}

void tell_role_change(const LinkedCommandContext& context, bool voice, const LinkedRoleChange& change,
                      bool granted, std::string actor) {
  const SessionRuntime& runtime = *context.runtime;
  if (voice) {
    notify_voice_change(runtime, VoiceChangeNotice{.channel = change.channel,
                                                   .actor = std::move(actor),
                                                   .actor_cloaked = false,
                                                   .target = change.member,
                                                   .granted = granted,
                                                   .by_server = true});
    return;
  }
  if (granted) {
    (void)runtime.channel_registry->announce_server_operator_grant(change.member, change.channel, actor);
  }
}

void pass_role_change_on(const LinkedCommandContext& context, const LinkCommandOrigin& origin, bool voice,
                         const LinkedRoleChange& change, bool granted) {
  if (!context.links) {
    return;
  }
  const std::optional<std::int32_t> own = context.links->own_server_id();
  if (!own) {
    return;
  }
  if (voice) {
    (void)context.links->send_to_origin(
        origin.origin, origin.generation,
        protocol::build_channel_flags_line(protocol::MessageType::ChannelVoiceLine, change.channel,
                                           change.member, *own, granted, 1));
    return;
  }
  (void)context.links->broadcast(protocol::build_channel_flags_line(
      protocol::MessageType::ChannelPublicLine, change.channel, change.member, *own, granted, 0));
}

} // namespace

boost::asio::awaitable<LinkCommandOutcome>
run_linked_channel_role(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                        const LinkFrame& frame) {
  const bool voice = frame.is(protocol::MessageType::ChannelVoiceLine);
  const auto line =
      protocol::decode_channel_flags_line(frame, voice ? protocol::MessageType::ChannelVoiceLine
                                                       : protocol::MessageType::ChannelPublicLine);
  const SessionRuntime& runtime = *context.runtime;
  if (!line || !runtime.channel_registry || !runtime.channel_list) {
    co_return O::Dropped;
  }
  auto channel = protocol::decode_session_text(origin.utf8(), line->channel);
  auto member = protocol::decode_session_text(origin.utf8(), line->nick);
  if (!channel || !member) {
    co_return O::Dropped;
  }
  // A pair a linked server passes on from a peer's initial sync is a right the peer's
  // channel held already: it is taken as this server takes the pairs of its own initial
  // sync (voices only where the channel is moderated, operators not stored), and nobody
  // is told, so that the members here see what a direct link to the peer would show
  // them. The servers beyond get it from the flood, not from here.
  const bool from_sync = is_synced_channel_grant(frame);
  if (from_sync && !line->flag_a) {
    co_return O::Dropped;
  }
  if (!role_target_in_channel(runtime, *member, *channel)) {
    co_return O::Executed;
  }
  const bool granted = line->flag_a;
  const auto job = [voice, granted, from_sync, channel = std::move(*channel),
                    member = std::move(*member)](const ChannelJobs& jobs) {
    return voice ? jobs.apply_linked_voice(channel, member, granted, from_sync)
                 : jobs.apply_linked_operator(channel, member, granted, from_sync);
  };
  const auto changed = co_await await_channel_job(*runtime.channel_list, job);
  if (!changed) {
    co_return O::Dropped;
  }
  if (changed->outcome != LinkedRoleChange::Outcome::Changed || from_sync) {
    co_return O::Executed;
  }
  tell_role_change(context, voice, *changed, granted, role_actor_name(context, line->number));
  const bool flooded = origin.route == kLinkRouteBroadcast;
  if (line->flag_b && (voice || !flooded)) {
    pass_role_change_on(context, origin, voice, *changed, granted);
  }
  co_return O::Executed;
}

} // namespace kestrum
