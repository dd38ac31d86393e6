/*
 * Sends a private message that shows the fixed sender "Server" in place of the requester. The
 * event function decodes the frame to UTF-8 and awaits the sending function, which checks
 * arguments, route, target level and size in that order, then fits the text to the target's
 * encoding and the payload limit. A local target is handed text directly, another location gets a
 * finished frame. The requester is answered with an error or an offline notice in some cases only;
 * an empty reply does not prove delivery.
 */
#include "delivery/anonymous_private_message.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

#include "core/diagnostic_line.hpp"
#include "delivery/broadcast_events.hpp"
#include "delivery/messaging_events.hpp"
#include "delivery/user_egress.hpp"
#include "delivery/user_egress_delivery.hpp"
#include "encoding/space_words.hpp"
#include "protocol/message_type.hpp"
#include "protocol/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;

constexpr std::string_view kServerSender = "Server";
// Six letters and the space after them. It must change together with kServerSender, because the
// room left for the text is computed from it.
constexpr std::size_t kServerPrefixBytes = 7; // "Server "

bool has_byte_above_space(std::string_view bytes) {
  for (const char c : bytes) {
    // Compared as unsigned so that bytes from 0x80 up, as in multi-byte characters, count as
    // content even where char is signed. Spaces, tabs and line breaks do not count.
    if (static_cast<unsigned char>(c) > 0x20) {
      return true;
    }
  }
  return false;
}

SessionReplyBlocks anonymous_reply(const SessionRuntime& runtime, bool utf8, ProtocolTextKey key) {
  return encode_error_frames(
      runtime.max_payload,
      protocol::encode_session_text(utf8, render_protocol_text(key, runtime.language, {})), true);
}

SessionReplyBlocks anonymous_offline(const SessionRuntime& runtime, bool utf8,
                                     std::string_view target) {
  return offline_user_frames(offline_user_wrap(runtime.language), runtime.max_payload,
                             protocol::encode_session_text(utf8, target), utf8, false);
}

} // namespace

boost::asio::awaitable<std::optional<SessionReplyBlocks>>
send_anonymous_private_message(const SessionRuntime& runtime, SessionHandle requester,
                               std::string payload, bool utf8) {
  if (!runtime.registry) {
    co_return SessionReplyBlocks{};
  }
  const SessionSummary summary = runtime.registry->session_summary(requester);
  // No value, unlike an empty reply, says the requester's session was not found;
  // run_anonymous_private_message_event turns both into an empty completion.
  if (!summary.found()) {
    co_return std::nullopt;
  }
  const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(payload);
  if (!parts || parts->word.empty()) {
    co_return anonymous_reply(runtime, utf8, ProtocolTextKey::SHARE_INVALID_ARGUMENTS);
  }
  // `true` because the payload is already UTF-8 at this point. `utf8` describes the requester's
  // own encoding and serves the replies and the size limit.
  const std::string target = protocol::decode_session_text_lossy(true, parts->word);
  const std::string text = protocol::decode_session_text_lossy(true, parts->rest);
  // Tested before the target is looked up, so a blank message never brings an offline or
  // permission answer.
  if (!has_byte_above_space(text)) {
    co_return SessionReplyBlocks{};
  }
  const UserEgress egress = user_egress_of(runtime);
  const std::optional<PrivateMessageRoute> route = resolve_private_message_route(egress, target);
  if (!route) {
    co_return anonymous_offline(runtime, utf8, target);
  }
  if (is_moderator_or_above(route->user.level)) {
    co_return anonymous_reply(runtime, utf8, ProtocolTextKey::PERMISSION_DENIED_BODY);
  }
  // Measured in the requester's encoding, since the same text can take a different number of bytes
  // in another. A text exactly at the limit passes; a longer one is dropped with an empty reply.
  if (protocol::encode_session_text(utf8, text).size() >
      runtime.private_message_byte_limit->load(std::memory_order_relaxed)) {
    co_return SessionReplyBlocks{};
  }
  const bool target_utf8 = route->text_encoding != 0;
  const std::string encoded = protocol::encode_session_text(target_utf8, text);
  // The subtraction is unsigned and would wrap for a payload limit below 7. A limit of 100 leaves
  // 93 bytes; 7 or less leaves none, and the blank check below then ends the send.
  const std::size_t room =
      runtime.max_payload > kServerPrefixBytes ? runtime.max_payload - kServerPrefixBytes : 0;
  // A view into `encoded`, which must stay alive and unchanged while `kept` is used. The cut may
  // fall short of `room` so that the kept part still decodes, and the requester is not told of it.
  const std::string_view kept(encoded.data(),
                              longest_decodable_prefix(encoded, std::min(room, encoded.size()),
                                                       target_utf8));
  // Checked again because the cut can leave nothing visible, as when the text opens with more
  // spaces than fit.
  if (!has_byte_above_space(kept)) {
    co_return SessionReplyBlocks{};
  }

  // Keeps this value if the kept bytes fail to decode below, which ends in the default case with
  // an empty reply.
  EgressOutcome delivered = EgressOutcome::Unavailable;
  if (const auto* local = std::get_if<LocalUserLocation>(&route->user.location)) {
    // Local delivery takes text, not wire bytes. Decoding the cut bytes, not reusing `text`, gives
    // both branches the same shortened message.
    const std::optional<std::string> shown = protocol::decode_session_text(target_utf8, kept);
    if (shown) {
      delivered = deliver_text_to_user(egress, local->username_key, kServerSender, *shown, false);
    }
  } else {
    std::string frame_payload(kServerSender);
    frame_payload += ' ';
    frame_payload += kept;
    // Named before the await: a frame made inside the co_await expression owns its bytes
    // and g++ 12 destroys such a temporary twice.
    protocol::Frame frame{wire(MessageType::PrivateMessage),
                          protocol::SharedBytes::freeze(std::move(frame_payload))};
    delivered = co_await deliver_frames_to_location(egress, route->user.location, std::move(frame));
  }
  // Offline can still occur although a route was found, and is answered like a missing route. An
  // oversized payload is logged and not reported to the requester; the other outcomes, Unavailable
  // included, end quietly.
  switch (delivered) {
  case EgressOutcome::Offline:
    co_return anonymous_offline(runtime, utf8, target);
  case EgressOutcome::PayloadTooLarge:
    DiagnosticLine("OPENNAP_ANONYMOUS_PRIVATE_MESSAGE_FAILED")
        .field("error_id", "payload-too-large")
        .emit();
    co_return std::nullopt;
  default:
    co_return SessionReplyBlocks{};
  }
}

boost::asio::awaitable<EventCompletion>
run_anonymous_private_message_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                                    SessionEvent event) {
  const protocol::Frame* frame = event_frame(event);
  // The event is completed even without a frame or session, just with no frames to send.
  if (frame == nullptr || !event.session) {
    co_return complete_with_frames(event, {});
  }
  // The payload as UTF-8 text: the requester's bytes read in its encoding.
  std::string payload = protocol::decode_session_text_lossy(event.utf8, frame->payload.view());
  // The payload is moved in, so the awaited coroutine owns it across suspension; `runtime` is
  // passed by reference and must outlive the await.
  std::optional<SessionReplyBlocks> replies =
      co_await send_anonymous_private_message(runtime, *event.session, std::move(payload), event.utf8);
  co_return complete_with_frames(event, replies ? std::move(*replies) : SessionReplyBlocks{});
}

} // namespace kestrum
