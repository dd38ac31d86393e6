/*
 * Looks up the acting user, answers refusals as frames for that user, then puts one frame into the
 * terminals of the target through a shared delivery loop. The loop asks a function supplied by the
 * caller for each terminal's frame, so a ping is encoded anew per terminal while a redirect goes
 * out byte for byte. Deliveries are awaited one after another and their results are discarded, so
 * an empty answer does not prove that a terminal received anything.
 */
#include "delivery/messages/user_ping.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "delivery/broadcasts/console_pingall_pong.hpp"
#include "delivery/egress/user_egress.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "encoding/ascii_case.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/session/user_ping.hpp"
#include "registry/session_registry.hpp"
#include "runtime/guild_lookups.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"
#include "texts/bounded_payload.hpp"

namespace kestrum {
namespace {

using FrameList = std::vector<protocol::SharedBytes>;

constexpr std::uint16_t kPong = protocol::wire(protocol::MessageType::UserPong);
constexpr std::string_view kServerName = "server";

bool names_server(std::string_view name) {
  return encoding::ascii_iequals(name, kServerName);
}

// The text encoding of one delivery target: the terminal's flag, or its link route's;
// none for a remote target whose route records no encoding.
std::optional<bool> target_utf8(const UserEgress& egress, const UserLocation& location) {
  // A local terminal always yields a value: 1 means UTF-8, and any other number counts as not
  // UTF-8.
  if (const auto* local = std::get_if<LocalUserLocation>(&location)) {
    return local->snapshot.identity.text_encoding == 1;
  }
  const UserDirectory* directory = egress.directory();
  if (directory == nullptr) {
    return std::nullopt;
  }
  const auto route = directory->route_for_link(std::get<RemoteUserLocation>(location).link_slot);
  // Only the two known route encodings are accepted. With no route or another value the answer is
  // none, and the delivery loop then skips that target instead of sending text in a guessed
  // encoding.
  if (!route ||
      (route->text_encoding != kLinkRouteCp932 && route->text_encoding != kLinkRouteUtf8)) {
    return std::nullopt;
  }
  return route->text_encoding == kLinkRouteUtf8;
}

// Delivers to every target of `nick` the frame `make(utf8, local)` builds for it (none:
// that target gets nothing); `local` tells a terminal here from one behind a link.
template <class MakeFrame>
boost::asio::awaitable<void> deliver_to_every_terminal(const UserEgress& egress,
                                                       std::string_view nick, MakeFrame make) {
  // The targets are collected once, before the first wait, so a terminal that logs in while an
  // earlier delivery is awaited gets nothing.
  for (UserLocation& target : collect_user_delivery_targets(egress, nick)) {
    const std::optional<bool> utf8 = target_utf8(egress, target);
    if (!utf8) {
      continue;
    }
    // Read before `target` is moved from below.
    const bool local = std::holds_alternative<LocalUserLocation>(target);
    std::optional<protocol::Frame> frame = make(*utf8, local);
    if (!frame) {
      continue;
    }
    // The delivery consumes its egress, so each terminal is given a copy and `egress` stays usable
    // for the next one.
    UserEgress delivery = egress;
    UserLocation location = std::move(target);
    // A refused terminal is the delivery layer's matter; the others still get theirs.
    (void)co_await deliver_frames_to_location(std::move(delivery), std::move(location),
                                              std::move(*frame));
  }
}

// `utf8` is the acting user's encoding, not the target's, because the nick is written back to the
// one who sent it.
FrameList not_online(const SessionRuntime& runtime, std::string_view target, bool utf8,
                     bool quiet) {
  return offline_user_frames(offline_user_wrap(runtime.language), runtime.max_payload,
                             protocol::encode_session_text(utf8, target), utf8, quiet);
}

// The channel line of the console's pong to a ping-all; none for any other pong.
std::optional<std::string> pingall_answer(const SessionRuntime& runtime,
                                          const SessionSummary& summary,
                                          const UserPingRequest& request) {
  // The test of `extra` must stay ahead of the dereference below. A pong without extra text is
  // delivered as an ordinary pong, even from the console.
  if (request.message_type != kPong || !is_level_number(summary.level, UserLevel::Console) ||
      !request.extra) {
    return std::nullopt;
  }
  const std::string text = summary.name + ' ' + *request.extra;
  // The clock is read here, once and before any delivery, so every local terminal of the pinger
  // shows the same line however long the earlier deliveries take.
  return render_pingall_pong(text, runtime.language, runtime.console_username.read(),
                             runtime.server_name, ping_clock_ms());
}

} // namespace

boost::asio::awaitable<FrameList> deliver_ping_or_pong(const SessionRuntime& runtime,
                                                       const UserEgress& egress,
                                                       UserPingRequest request) {
  const SessionSummary summary = egress.registry().session_summary(request.requester);
  if (!summary.found()) {
    co_return FrameList{};
  }
  const bool quiet = summary.error_notice_off;
  // Tested before any lookup, so a pong to this name never reaches a user. A ping to it passes on
  // and is consumed further down only if no user of that name is found.
  if (request.message_type == kPong && names_server(request.target)) {
    co_return FrameList{};
  }
  const bool operator_sender = is_moderator_or_above(summary.level_or_leech());
  // Only pings are held back by the ignore list. A pong still reaches a user who ignores its
  // sender.
  if (request.message_type != kPong && !operator_sender &&
      egress.registry().ignore_list_contains(nick_key(request.target), summary.name)) {
    co_return not_online(runtime, request.target, request.utf8, quiet);
  }
  // This only decides whether the target is online; the loop collects the terminals again by nick.
  // A target who leaves in between gets nothing, and the answer is then empty, not the not-online
  // notice.
  if (resolve_user_location(egress, request.target)) {
    // The lambdas below refer to these locals in the coroutine's frame, so each delivery must be
    // awaited before this block ends.
    const std::string name = summary.name;
    const std::optional<std::string> extra = request.extra;
    const std::uint16_t type = request.message_type;
    auto ping = [&name, &extra, type](bool utf8) {
      const std::string sender = protocol::encode_session_text(utf8, name);
      // An extra text that is present but empty is not the same as none: it takes the second path.
      if (!extra) {
        return protocol::encode_ping_message(type, sender, std::nullopt);
      }
      const std::string rest = protocol::encode_session_text(utf8, *extra);
      return protocol::encode_ping_message(type, sender, rest);
    };
    if (std::optional<std::string> line = pingall_answer(runtime, summary, request)) {
      // The console's pong to a ping-all shows as the round trip in the pinger's channel,
      // measured on the clock its stamp was taken from: a pinger here gets the line; one
      // behind a link the pong as it came, which the pinger's server measures and shows
      // (the two servers' monotonic clocks have nothing in common).
      auto line_here = [&line, &ping](bool utf8, bool local) {
        if (!local) {
          return ping(utf8);
        }
        // The optional is spelled out because both returns of this lambda must have the same type
        // as `ping` gives.
        return std::optional<protocol::Frame>(
            protocol::Frame{protocol::wire(protocol::MessageType::ChannelPublic),
                            protocol::SharedBytes::freeze(protocol::encode_session_text(utf8, *line))});
      };
      co_await deliver_to_every_terminal(egress, request.target, line_here);
      co_return FrameList{};
    }
    co_await deliver_to_every_terminal(egress, request.target,
                                       [&ping](bool utf8, bool /*local*/) { return ping(utf8); });
    co_return FrameList{};
  }
  if (names_server(request.target)) {
    co_return FrameList{};
  }
  if (GuildLookups* guild = runtime.guild_lookups.get()) {
    // A view into `request`, which outlives this call as nothing is awaited here.
    std::optional<std::string_view> extra;
    if (request.extra) {
      extra = *request.extra;
    }
    if (guild->relay_to_guild_user(summary.name, request.target, request.message_type, extra)) {
      co_return FrameList{};
    }
  }
  co_return not_online(runtime, request.target, request.utf8, quiet);
}

boost::asio::awaitable<FrameList> redirect_or_cycle_user(const SessionRuntime& runtime,
                                                         const UserEgress& egress,
                                                         UserRedirectRequest request) {
  const std::optional<SessionSnapshot> actor =
      egress.registry().snapshot_by_session(request.requester);
  if (!actor) {
    co_return FrameList{};
  }
  const UserLevel level = actor->identity.level;
  if (!at_least(level, UserLevel::Elite)) {
    co_return permission_denied_frames(runtime.language, runtime.max_payload, false, request.route,
                                       request.utf8);
  }
  const protocol::TokenList tokens = protocol::tokenize_payload(request.payload);
  if (tokens.size() == 0) {
    co_return wrong_argument_count_frames(runtime.language, runtime.max_payload, false,
                                          request.route, request.utf8);
  }
  // Only the first word is decoded, to find the user. For the payload "ann rest", "ann" is looked
  // up and "ann rest" is sent on.
  const std::optional<std::string> target =
      protocol::decode_session_text(request.utf8, tokens[0].in(request.payload));
  if (!target) {
    co_return FrameList{};
  }
  const std::optional<OnlineUser> online = find_online_user(egress, *target);
  if (!online) {
    const std::optional<std::string> offline = compose_bounded_text_payload(
        offline_user_wrap(runtime.language), *target, request.utf8, runtime.max_payload);
    co_return offline ? build_notice_frames(runtime.max_payload, false, request.route, *offline,
                                            request.utf8)
                      : FrameList{};
  }
  // Comes after the online check, so an offline target gives the not-online answer whatever its
  // level. An equal level is refused too, which rules out naming oneself.
  if (!outranks(level, online->user.level)) {
    co_return permission_denied_frames(runtime.language, runtime.max_payload, false, request.route,
                                       request.utf8);
  }
  const std::string payload = request.payload;
  const std::uint16_t type = request.message_type;
  // Both flags are ignored: the bytes are not converted, even for a terminal with another
  // encoding. A link target whose encoding is unknown is still skipped by the loop.
  auto same_payload = [&payload, type](bool, bool) {
    return std::optional<protocol::Frame>(protocol::Frame{type, protocol::SharedBytes::copy_of(payload)});
  };
  co_await deliver_to_every_terminal(egress, *target, same_payload);
  co_return FrameList{};
}

} // namespace kestrum
