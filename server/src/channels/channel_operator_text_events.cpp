/*
 * Decodes an operator emote or wallop, has the channel registry deliver it to the channel's
 * operators, and passes a delivered line on to linked servers. The entry point supplies the
 * default neighbours, and the execute function works through them for the settings read and the
 * link relay. A refusal from the registry ends the event before the relay, so linked servers see
 * only lines that were delivered here. The sender's snapshot and the decoded request are taken
 * once, ahead of the settings read, and serve all later steps.
 */
#include "channels/channel_operator_text_events.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "channels/channel_command_reply.hpp"
#include "channels/default_neighbours.hpp"
#include "channels/records/channel_settings_reads.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/user_level.hpp"
#include "persistence/names/list_filters.hpp"
#include "protocol/channels/channel_text.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/link_command_relay.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"

namespace kestrum {
namespace {

// The channel and the text of the request; none when the frame does not decode or
// either is empty.
std::optional<std::pair<std::string, std::string>> operator_text_of(const SessionEvent& event) {
  // Content other than a frame counts as undecodable, so a returned pair also proves that the
  // event holds a FrameEventContent. The execute function relies on this when it builds the relay.
  const auto* content = std::get_if<FrameEventContent>(&event.content);
  if (content == nullptr) {
    return std::nullopt;
  }
  std::string_view channel;
  // The text is an owned string because each decoded value ends with its branch.
  std::string text;
  // Every kind other than the emote is decoded as a wallop, so a further kind routed to this
  // handler would need its own branch here.
  if (event.kind() == SessionEventKind::ChannelOperatorEmote) {
    const auto decoded = protocol::decode_channel_operator_emote(content->frame);
    if (!decoded.is_parsed()) {
      return std::nullopt;
    }
    channel = decoded.value().channel;
    text = decoded.value().text;
  } else {
    const auto decoded = protocol::decode_channel_wallop(content->frame);
    if (!decoded.is_parsed()) {
      return std::nullopt;
    }
    channel = decoded.value().channel;
    text = std::string(decoded.value().text);
  }
  // Emptiness is tested on the fields as sent, before the conversion to UTF-8.
  if (channel.empty() || text.empty()) {
    return std::nullopt;
  }
  return std::pair{protocol::decode_session_text_lossy(event.utf8, channel),
                   protocol::decode_session_text_lossy(event.utf8, text)};
}

} // namespace

boost::asio::awaitable<bool>
ChannelOperatorTextNeighbours::operator_say_style(const SessionRuntime& runtime) const {
  const std::optional<OpenNapRuntimeSettings> settings = co_await load_runtime_settings_on_pool(runtime);
  co_return settings && settings->old_op_say;
}

boost::asio::awaitable<void>
ChannelOperatorTextNeighbours::relay_operator_text_to_links(const SessionRuntime& runtime,
                                                            ChannelTextLinkRelay relay) const {
  // The message type, the sender and the payload go out; the channel key held in the relay data is
  // not passed on here.
  co_await broadcast_channel_text_to_links(runtime, relay.message_type, std::move(relay.sender),
                                           std::move(relay.relay.payload));
}

boost::asio::awaitable<EventCompletion>
run_channel_operator_text_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                                SessionEvent event) {
  // Not a coroutine itself: it hands back the awaitable, whose body starts only when awaited. The
  // runtime and the neighbours are taken by reference, so both must live until that coroutine has
  // finished.
  return execute_channel_operator_text_event(runtime, std::move(event),
                                             default_neighbours<ChannelOperatorTextNeighbours>());
}

boost::asio::awaitable<EventCompletion>
execute_channel_operator_text_event(const SessionRuntime& runtime, SessionEvent event,
                                    const ChannelOperatorTextNeighbours& neighbours) {
  const bool utf8 = event.utf8;
  if (!runtime.channel_registry) {
    co_return EventCompletion::RuntimeFailure;
  }
  const std::optional<SessionSnapshot> snapshot = event_sender_snapshot(runtime, event);
  if (!snapshot) {
    co_return EventCompletion::RuntimeFailure;
  }
  // Refusals go back the way the request came: through its channel or service, else as
  // a 404 unless the requester switched error notices off.
  const ChannelCommandReply reply = ChannelCommandReply::of(runtime, event, *snapshot);
  // A malformed frame is answered here, ahead of the settings read, so it costs no job on the
  // pool.
  const std::optional<std::pair<std::string, std::string>> request = operator_text_of(event);
  if (!request) {
    co_return complete_with_frames(event, wrong_argument_count_frames(runtime.language,
                                                                      runtime.max_payload,
                                                                      reply.hide_errors,
                                                                      reply.route, utf8));
  }
  const bool emote_form = event.kind() == SessionEventKind::ChannelOperatorEmote;
  // The coroutine may be suspended here. The request holds its own strings and the snapshot its
  // own name and level, so the line is sent with the sender's standing as it was before the wait.
  const bool style = co_await neighbours.operator_say_style(runtime);
  const auto outcome = runtime.channel_registry->send_operator_message(OperatorMessageRequest{
      .nick = snapshot->identity.name,
      .level = user_level_number(snapshot->identity.level),
      .cloaked = snapshot->identity.cloaked,
      .channel = request->first,
      .text = request->second,
      .emote_form = emote_form,
      .style = style,
      .from_link = false,
  });
  if (!outcome) {
    co_return EventCompletion::RuntimeFailure;
  }
  switch (*outcome) {
  case OperatorMessageOutcome::NoSuchChannel:
    co_return complete_with_frames(event, reply.key(ProtocolTextKey::NO_SUCH_CHANNEL));
  case OperatorMessageOutcome::NotOperator:
    co_return complete_with_frames(event, reply.key(ProtocolTextKey::PERMISSION_DENIED_BODY));
  // A line without letters is completed with no frames and no notice, and returns before the
  // relay.
  case OperatorMessageOutcome::NoLetters:
    co_return complete_with_frames(event, std::vector<protocol::SharedBytes>{});
  case OperatorMessageOutcome::Delivered:
    break;
  }
  // Dereferenced below without a null test, because operator_text_of gave a request only for frame
  // content.
  const auto* content = std::get_if<FrameEventContent>(&event.content);
  // The payload is the whole frame as typed, not the split request. For a wallop "#lobby hello"
  // the registry gets the channel "#lobby" and the text "hello", while the links get "#lobby
  // hello" in one piece. The message type must match the form that was decoded, since it tells the
  // links how to read that payload. The member terminals are left empty.
  ChannelTextLinkRelay relay{
      .sender = snapshot->identity.name,
      .relay = ChannelTextRelayData{.channel_key = name_key(request->first),
                                    .payload = protocol::decode_session_text_lossy(
                                        utf8, content->frame.payload.view())},
      .message_type = protocol::wire(emote_form ? protocol::MessageType::ChannelOperatorEmote
                                                : protocol::MessageType::ChannelWallop),
  };
  co_await neighbours.relay_operator_text_to_links(runtime, std::move(relay));
  co_return complete_with_frames(event, std::vector<protocol::SharedBytes>{});
}

} // namespace kestrum
