/*
 * Passes a 626 from one user to the terminals of the user it names, and works out what the
 * requester gets back. The event handler decodes the frame into a request and awaits the relay,
 * which encodes the frame anew for each target and merges the delivery outcomes into one. That
 * merged outcome decides whether the guild and the not-online reply are tried at all.
 */
#include "delivery/transfers/data_port_error_relay.hpp"

#include <utility>
#include <variant>

#include "delivery/messages/messaging_events.hpp"
#include "delivery/egress/user_egress.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "encoding/ascii_case.hpp"
#include "protocol/session/data_port_error.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/guild_lookups.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;

// The encoding to write for one target: its terminal's, or its link route's when the
// route records one, else what the entry's location was resolved with.
bool data_port_target_utf8(const UserEgress& egress, const UserLocation& location, bool fallback) {
  // A local terminal's own setting decides alone: 1 means UTF-8, any other value does not.
  if (const auto* local = std::get_if<LocalUserLocation>(&location)) {
    return local->snapshot.identity.text_encoding == 1;
  }
  if (const UserDirectory* directory = egress.directory()) {
    // A link that has no route now, or whose route records neither of the two encodings, leaves
    // the choice to the fallback.
    if (const auto route = directory->route_for_link(std::get<RemoteUserLocation>(location).link_slot);
        route && (route->text_encoding == kLinkRouteCp932 || route->text_encoding == kLinkRouteUtf8)) {
      return route->text_encoding == kLinkRouteUtf8;
    }
  }
  return fallback;
}

FrameList data_port_target_offline(const SessionRuntime& runtime, const DataPortErrorRequest& request) {
  // The target's nick goes back in the requester's encoding, not in the target's, because the
  // requester is the one who reads this reply.
  return offline_user_frames(offline_user_wrap(runtime.language), runtime.max_payload,
                             protocol::encode_session_text(request.utf8, request.target), request.utf8,
                             false);
}

} // namespace

boost::asio::awaitable<std::optional<FrameList>> relay_data_port_error(const SessionRuntime& runtime,
                                                                       DataPortErrorRequest request) {
  if (!runtime.registry) {
    co_return FrameList{};
  }
  const SessionSummary summary = runtime.registry->session_summary(request.requester);
  if (!summary.found()) {
    co_return std::nullopt;
  }
  const UserEgress egress = user_egress_of(runtime);
  const std::optional<ResolvedUser> resolved = resolve_user_location(egress, request.target);
  // Only a resolved user with encoding 0 makes the fallback non-UTF-8; an unresolved target counts
  // as UTF-8.
  const bool fallback_utf8 = !resolved || resolved->text_encoding != 0;
  std::vector<UserLocation> targets = collect_user_delivery_targets(egress, request.target);
  std::optional<EgressOutcome> outcome;
  for (UserLocation& target : targets) {
    const bool utf8 = data_port_target_utf8(egress, target, fallback_utf8);
    // A lossy nick would name somebody else to the target, so this conversion is strict and a
    // failure skips the terminal. The rest is free text and may lose characters.
    auto nick = protocol::encode_session_text_strict(utf8, summary.name);
    if (!nick) {
      continue;
    }
    std::optional<std::string> rest;
    if (request.rest) {
      rest = protocol::encode_session_text(utf8, *request.rest);
    }
    protocol::Frame frame = protocol::encode_data_port_error(*nick, rest);
    const EgressOutcome delivered =
        co_await deliver_frames_to_location(egress, std::move(target), std::move(frame));
    // The outcome stays empty until a first delivery was tried, which keeps "every terminal
    // skipped" apart from "every terminal offline".
    outcome = outcome ? merge_egress_outcomes(*outcome, delivered) : delivered;
  }
  // The loop moved the elements out but left the vector's size alone, so empty() still tells
  // whether there were targets. Two targets that both fail the strict nick give no outcome and end
  // here, without a not-online reply.
  if (!targets.empty() && !outcome) {
    co_return std::nullopt;
  }
  if (outcome && *outcome != EgressOutcome::Offline) {
    co_return FrameList{};
  }
  // Tested before the guild lookup, so a target such as "Server" is not offered to the guild
  // either.
  if (encoding::ascii_iequals(request.target, "server")) {
    co_return FrameList{};
  }
  if (GuildLookups* guild = runtime.guild_lookups.get()) {
    std::optional<std::string_view> rest;
    if (request.rest) {
      rest = *request.rest;
    }
    // The rest is passed as a view into the request, which this coroutine owns until it ends. A
    // refusal by the guild falls through to the not-online reply.
    if (guild->relay_to_guild_user(summary.name, request.target, wire(MessageType::DataPortError),
                                   rest)) {
      co_return FrameList{};
    }
  }
  co_return data_port_target_offline(runtime, request);
}

boost::asio::awaitable<EventCompletion>
run_data_port_error_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  const protocol::Frame* frame = event_frame(event);
  if (frame == nullptr || !event.session) {
    co_return complete_with_frames(event, {});
  }
  const auto decoded = protocol::decode_data_port_error(*frame);
  if (!decoded.is_parsed()) {
    co_return complete_with_frames(event, {});
  }
  // Decoding is lossy here, so bytes that do not fit the session's encoding do not stop the relay.
  DataPortErrorRequest request{
      .requester = *event.session,
      .target = protocol::decode_session_text_lossy(event.utf8, decoded.value().nick),
      .rest = std::nullopt,
      .utf8 = event.utf8,
  };
  if (decoded.value().rest) {
    request.rest = protocol::decode_session_text_lossy(event.utf8, *decoded.value().rest);
  }
  std::optional<FrameList> replies = co_await relay_data_port_error(runtime, std::move(request));
  // A relay that answers none still completes the event, with an empty frame list.
  co_return complete_with_frames(event, replies ? std::move(*replies) : FrameList{});
}

} // namespace kestrum
