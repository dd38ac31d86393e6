/*
 * Answers a session's questions about where another user is, and keeps its hotlist. Each handler
 * completes with no frames when the event has no session or the runtime no registry; otherwise it
 * looks the nick up and completes with the frames it built. Lookups start at the local registry
 * and stop at the first source that knows the nick. The hotlist and speed handlers share one
 * lookup, while the server handler uses another that does not ask the guild. The only state
 * changed here is the requester's hotlist.
 */
#include "delivery/directory/user_lookup_events.hpp"

#include <string>
#include <utility>


#include "accounts/session_checks.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/directory/user_directory.hpp"
#include "persistence/names/login_names.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/users/hotlist.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/guild_lookups.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

// The not-online answer: prefix, nick (lossily in the requester's encoding, shortened
// to fit) and suffix as one 404, or as a notice through `route`.
SessionReplyBlocks not_online_frames(const SessionRuntime& runtime, std::string_view nick,
                                     bool utf8, bool quiet,
                                     const std::optional<NoticeTarget>& route) {
  const PayloadWrap wrap = offline_user_wrap(runtime.language);
  const std::string encoded_nick = protocol::encode_session_text(utf8, nick);
  if (!route) {
    return offline_user_frames(wrap, runtime.max_payload, encoded_nick, utf8, quiet);
  }
  // The nick is already in the session's encoding, so prefix and suffix are encoded on their own
  // and the bytes joined; encoding the joined text would convert the nick twice.
  const std::string text = protocol::encode_session_text(utf8, wrap.prefix) + encoded_nick +
                           protocol::encode_session_text(utf8, wrap.suffix);
  return build_notice_frames(runtime.max_payload, quiet, route, text, utf8);
}

} // namespace

ServerOfUser locate_server_of(const SessionRuntime& runtime, std::string_view nick) {
  if (runtime.registry && runtime.registry->snapshot_by_username(nick_key(nick))) {
    return {true, runtime.server_name};
  }
  if (runtime.user_directory) {
    if (const auto remote = runtime.user_directory->lookup_network_user_location(nick)) {
      const auto route = runtime.user_directory->route_for_link(remote->link_slot);
      if (route && !route->first_text.empty()) {
        return {true, route->first_text};
      }
      // Online but unnamed differs from the empty result below: run_which_server_event answers
      // nothing for this one, but sends the not-online notice for the other.
      return {true, std::nullopt};
    }
  }
  // A user only the guild relays ends here too, so such a nick has a link speed in user_link_speed
  // and yet counts as offline for this lookup.
  return {};
}

// Name and speed come from the same source, the first that knows the nick, and the name is that
// source's spelling rather than the one asked for.
std::optional<UserLinkSpeed> user_link_speed(const SessionRuntime& runtime, std::string_view nick) {
  if (runtime.registry) {
    if (const auto local = runtime.registry->snapshot_by_username(nick_key(nick))) {
      return UserLinkSpeed{local->identity.name, local->identity.link_speed};
    }
  }
  if (runtime.user_directory) {
    if (const auto remote = runtime.user_directory->lookup_network_user_location(nick)) {
      return UserLinkSpeed{remote->name, remote->link_speed};
    }
  }
  if (runtime.guild_lookups) {
    if (const auto relayed = runtime.guild_lookups->relayed_user_speed(nick)) {
      return UserLinkSpeed{relayed->name, relayed->link_speed};
    }
  }
  return std::nullopt;
}

bool hotlist_name_accepted(const SessionRuntime& runtime, std::string_view name) {
  const bool reserved = name_is_reserved(runtime, name);
  if (validate_user_name(name, allow_two_byte_username()) && !reserved) {
    return true;
  }
  // A reserved or malformed name still passes when the guild knows it; without a guild runtime it
  // is refused.
  return runtime.guild_lookups && runtime.guild_lookups->is_guild_name(name);
}

boost::asio::awaitable<EventCompletion>
run_hotlist_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  const protocol::Frame* frame = event_frame(event);
  if (frame == nullptr || !event.session || !runtime.registry) {
    co_return complete_with_frames(event, {});
  }
  const std::uint16_t type = frame->message_type;
  // The add replies echo these raw bytes rather than the decoded name, so a refusal can be sent
  // even when decoding failed.
  const std::string_view payload = frame->payload.view();
  const std::optional<std::string> name = protocol::decode_session_text(event.utf8, payload);
  SessionRegistry& registry = *runtime.registry;

  // Removal comes before the acceptance check, so an entry whose name has since become unusable
  // can still be taken off. A name that does not decode is dropped silently.
  if (type == protocol::wire(protocol::MessageType::HotlistRemove)) {
    if (name && registry.hotlist_remove(*event.session, nick_key(*name)) ==
                    HotlistRemoveOutcome::NotFound) {
      DiagnosticLine("KESTRUM_HOTLIST_DEGRADED stale-owner").emit();
    }
    co_return complete_with_frames(event, {});
  }

  // Any type but HotlistRemove is handled as an add from here on; this flag only decides whether a
  // 301 or 302 is sent.
  const bool acknowledged = type == protocol::wire(protocol::MessageType::HotlistAdd);
  SessionReplyBlocks frames;
  if (!name || !hotlist_name_accepted(runtime, *name)) {
    if (acknowledged) {
      if (auto refused = protocol::encode_hotlist_error(payload, runtime.max_payload)) {
        frames.push_back(std::move(*refused));
      }
    }
    co_return complete_with_frames(event, std::move(frames));
  }
  // Looked up before the add but used only if the name was newly added, so a repeated add does not
  // announce the user again.
  const std::optional<UserLinkSpeed> online = user_link_speed(runtime, *name);
  switch (registry.hotlist_add(*event.session, nick_key(*name), *name, runtime.hotlist_limit)) {
  case HotlistAddOutcome::NotFound:
    DiagnosticLine("KESTRUM_HOTLIST_DEGRADED stale-owner").emit();
    [[fallthrough]];
  case HotlistAddOutcome::AlreadyListed:
  case HotlistAddOutcome::Full:
    co_return complete_with_frames(event, {});
  case HotlistAddOutcome::Added:
    break;
  }
  // The acknowledgement goes in ahead of the sign-on. An encoder that returns nothing just leaves
  // its frame out; the name stays listed.
  if (acknowledged) {
    if (auto ack = protocol::encode_hotlist_ack(payload, runtime.max_payload)) {
      frames.push_back(std::move(*ack));
    }
  }
  if (online) {
    if (auto signon = protocol::encode_user_signon(payload, online->link_speed, runtime.max_payload)) {
      frames.push_back(std::move(*signon));
    }
  }
  co_return complete_with_frames(event, std::move(frames));
}

boost::asio::awaitable<EventCompletion>
run_user_speed_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  if (!event.session || !runtime.registry) {
    co_return complete_with_frames(event, {});
  }
  const std::string nick = event_payload_text(event);
  if (const std::optional<UserLinkSpeed> found = user_link_speed(runtime, nick)) {
    // A name that cannot be written exactly, or a reply that cannot be encoded, leaves `frame`
    // empty; the client then gets no answer rather than an altered name.
    auto name = protocol::encode_session_text_strict(event.utf8, found->name);
    std::optional<protocol::SharedBytes> frame;
    if (name) {
      auto encoded =
          protocol::encode_link_speed_reply(*name, found->link_speed, runtime.max_payload);
      if (encoded) {
        frame = std::move(*encoded);
      }
    }
    if (!frame) {
      DiagnosticLine("KESTRUM_USER_SPEED_DEGRADED response-encoding").emit();
      co_return complete_with_frames(event, {});
    }
    co_return complete_with_frames(event, SessionReplyBlocks{std::move(*frame)});
  }
  const SessionSummary summary = runtime.registry->session_summary(*event.session);
  const bool quiet = summary.found() && summary.error_notice_off;
  co_return complete_with_frames(event,
                                 not_online_frames(runtime, nick, event.utf8, quiet, std::nullopt));
}

boost::asio::awaitable<EventCompletion>
run_which_server_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                       SessionEvent event) {
  if (!event.session || !runtime.registry) {
    co_return complete_with_frames(event, {});
  }
  const SessionSummary summary = runtime.registry->session_summary(*event.session);
  if (!summary.found()) {
    co_return complete_with_frames(event, {});
  }
  const std::optional<NoticeTarget> route = notice_route(event);
  const bool quiet = summary.error_notice_off;
  // Tested before the nick is looked up, so the refusal does not depend on whether that user is
  // online.
  if (!is_moderator_or_above(summary.level_or_leech())) {
    const std::string denied(
        lookup_protocol_text(ProtocolTextKey::PERMISSION_DENIED_BODY, runtime.language).text());
    co_return complete_with_frames(
        event, build_notice_frames(runtime.max_payload, quiet, route,
                                   protocol::encode_session_text(event.utf8, denied), event.utf8));
  }
  const std::string nick = event_payload_text(event);
  const ServerOfUser located = locate_server_of(runtime, nick);
  if (!located.online) {
    SessionReplyBlocks frames = not_online_frames(runtime, nick, event.utf8, quiet, route);
    // Keeps at most the first frame: three become one, and an empty list stays empty. A plain
    // resize(1) would add a blank frame to an empty list.
    frames.resize(std::min<std::size_t>(frames.size(), 1));
    co_return complete_with_frames(event, std::move(frames));
  }
  if (!located.server) {
    co_return complete_with_frames(event, {});
  }
  const std::string text = render_protocol_text(
      ProtocolTextKey::USER_SERVER, runtime.language,
      {{"username", nick}, {"server_hostname", *located.server}});
  SessionReplyBlocks frames;
  if (auto frame = encode_notice_frame(runtime.max_payload, route,
                                       protocol::encode_session_text(event.utf8, text), event.utf8)) {
    frames.push_back(std::move(*frame));
  }
  co_return complete_with_frames(event, std::move(frames));
}

} // namespace kestrum
