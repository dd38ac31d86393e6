#include "linked_commands/linked_user_messages.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "delivery/messages/link_relayed_frame.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "linked_commands/linked_command_readers.hpp"
#include "linked_commands/linked_command_sender.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

void private_message_dropped(std::string_view error_id) {
  DiagnosticLine("KESTRUM_LINK_PRIVATE_MESSAGE_DROPPED").field("error_id", error_id).emit();
}

// Whether to write UTF-8 for `target`: a local terminal's own encoding; for a remote one
// its link route's, else the one recorded with the user's route (`fallback`).
bool writes_utf8(const UserEgress& egress, const UserLocation& target, std::uint8_t fallback) {
  if (const auto* local = std::get_if<LocalUserLocation>(&target)) {
    return local->snapshot.identity.text_encoding != 0;
  }
  const auto& remote = std::get<RemoteUserLocation>(target);
  const UserDirectory* directory = egress.directory();
  const std::optional<LinkRoute> route =
      directory == nullptr ? std::nullopt : directory->route_for_link(remote.link_slot);
  const std::uint8_t encoding =
      route && route->text_encoding != kLinkRouteNoEncoding ? route->text_encoding : fallback;
  return encoding != kLinkRouteCp932;
}

// The frame deliver_link_relayed_frame takes for a private message: "sender text" from
// the origin's link to the target; none when the message does not read (its line written).
std::optional<LinkRelayedFrame> relayed_private_message(const LinkedCommandContext& context,
                                                        const LinkCommandOrigin& origin,
                                                        const LinkFrame& frame) {
  std::expected<LinkedPrivateMessage, std::string_view> message =
      read_linked_private_message(origin.utf8(), frame.payload.view());
  if (!message) {
    private_message_dropped(message.error());
    return std::nullopt;
  }
  const SessionRuntime& runtime = *context.runtime;
  return LinkRelayedFrame{
      LinkSource{LegacyServerHandle{origin.origin}, LinkGeneration{origin.generation}},
      std::move(message->target),
      context.egress(),
      LinkFrame{frame.message_type, protocol::SharedBytes::freeze(std::move(message->client_form))},
      origin.utf8(),
      runtime.key_cells.cell<&OpenNapRuntimeSettings::private_message_byte_limit>()->load(),
      runtime.guild_lookups,
  };
}

} // namespace

boost::asio::awaitable<LinkCommandOutcome>
run_linked_private_message(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                           const LinkFrame& frame) {
  std::optional<LinkRelayedFrame> relayed = relayed_private_message(context, origin, frame);
  if (!relayed) {
    co_return LinkCommandOutcome::Dropped;
  }
  (void)co_await deliver_link_relayed_frame(std::move(*relayed));
  co_return LinkCommandOutcome::Answered;
}

std::optional<LinkCommandOutcome> run_linked_private_message_now(const LinkedCommandContext& context,
                                                                 const LinkCommandOrigin& origin,
                                                                 const LinkFrame& frame) {
  const std::optional<LinkRelayedFrame> relayed = relayed_private_message(context, origin, frame);
  if (!relayed) {
    return LinkCommandOutcome::Dropped;
  }
  if (!deliver_link_private_message_now(*relayed)) {
    return std::nullopt;
  }
  return LinkCommandOutcome::Answered;
}

boost::asio::awaitable<LinkCommandOutcome>
run_linked_user_message(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                        const LinkFrame& frame) {
  const std::optional<LinkedUserMessage> message =
      read_linked_user_message(origin.utf8(), frame.payload.view());
  if (!message) {
    co_return LinkCommandOutcome::Answered;
  }
  const std::string& target = message->target;
  const std::string& word = message->word;
  const std::string& text = message->text;
  const UserEgress egress = context.egress();
  const std::optional<PrivateMessageRoute> route = resolve_private_message_route(egress, target);
  if (!route) {
    co_return LinkCommandOutcome::Answered;
  }
  const bool plain = word == "1";
  for (UserLocation& location : collect_user_delivery_targets(egress, target)) {
    const bool utf8 = writes_utf8(egress, location, route->text_encoding);
    auto encoded_text = protocol::encode_session_text_strict(utf8, text);
    auto encoded_word = protocol::encode_session_text_strict(utf8, word);
    if (!encoded_text || !encoded_word) {
      continue;
    }
    std::string payload = plain ? std::move(*encoded_text) : *encoded_word + ' ' + *encoded_text;
    LinkFrame notice{plain ? wire(MessageType::ErrorMessage) : wire(MessageType::ChannelPublic),
                     protocol::SharedBytes::freeze(std::move(payload))};
    (void)co_await deliver_frames_to_location(egress, std::move(location), std::move(notice));
  }
  co_return LinkCommandOutcome::Answered;
}

boost::asio::awaitable<LinkCommandOutcome>
run_linked_server_ping(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                       const LinkFrame& frame) {
  const std::string_view payload = frame.payload.view();
  const std::optional<NamedSender> sender = sender_named_by(context.directory(), origin, payload);
  if (!sender) {
    co_return LinkCommandOutcome::Answered;
  }
  UserLocation location = remote_location_of(sender->view);
  LinkFrame echo{frame.message_type,
                 frame.payload.slice(sender->rest_offset, payload.size() - sender->rest_offset)};
  const UserEgress egress = context.egress();
  (void)co_await deliver_frames_to_location(egress, std::move(location), std::move(echo));
  co_return LinkCommandOutcome::Answered;
}

} // namespace kestrum
