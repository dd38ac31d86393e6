#include "delivery/messages/anonymous_private_message.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

#include "core/diagnostic_line.hpp"
#include "delivery/broadcasts/broadcast_events.hpp"
#include "delivery/messages/messaging_events.hpp"
#include "delivery/egress/user_egress.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "encoding/space_words.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"
#include "texts/bounded_payload.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;

constexpr std::string_view kServerSender = "Server";
constexpr std::size_t kServerPrefixBytes = 7; // "Server "

bool has_byte_above_space(std::string_view bytes) {
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) > 0x20) {
      return true;
    }
  }
  return false;
}

// How the requester is answered: a notice on the request's route when it came by one
// (the channel an ">admin servermsg" or a raw 8121 was typed in), else a 404, and
// nothing without a route while the requester has error notices off.
struct AnonymousReply {
  const SessionRuntime& runtime;
  const std::optional<NoticeTarget>& route;
  bool quiet = false;
  bool utf8 = false;

  [[nodiscard]] SessionReplyBlocks text(ProtocolTextKey key) const {
    return build_notice_frames(
        runtime.max_payload, quiet, route,
        protocol::encode_session_text(utf8, render_protocol_text(key, runtime.language, {})), utf8);
  }

  // The offline text around `target`, the nick cut to fit the payload.
  [[nodiscard]] SessionReplyBlocks offline(std::string_view target) const {
    const std::optional<std::string> payload = compose_bounded_text_payload(
        offline_user_wrap(runtime.language), target, utf8, runtime.max_payload);
    if (!payload) {
      return {};
    }
    return build_notice_frames(runtime.max_payload, quiet, route, *payload, utf8);
  }
};

} // namespace

boost::asio::awaitable<std::optional<SessionReplyBlocks>>
send_anonymous_private_message(const SessionRuntime& runtime, SessionHandle requester,
                               std::string payload, std::optional<NoticeTarget> route, bool utf8) {
  if (!runtime.registry) {
    co_return SessionReplyBlocks{};
  }
  const SessionSummary summary = runtime.registry->session_summary(requester);
  if (!summary.found()) {
    co_return std::nullopt;
  }
  const AnonymousReply reply{runtime, route, summary.error_notice_off, utf8};
  const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(payload);
  if (!parts || parts->word.empty()) {
    co_return reply.text(ProtocolTextKey::SHARE_INVALID_ARGUMENTS);
  }
  const std::string target = protocol::decode_session_text_lossy(true, parts->word);
  const std::string text = protocol::decode_session_text_lossy(true, parts->rest);
  if (!has_byte_above_space(text)) {
    co_return SessionReplyBlocks{};
  }
  const UserEgress egress = user_egress_of(runtime);
  const std::optional<PrivateMessageRoute> found = resolve_private_message_route(egress, target);
  if (!found) {
    co_return reply.offline(target);
  }
  if (is_moderator_or_above(found->user.level)) {
    co_return reply.text(ProtocolTextKey::PERMISSION_DENIED_BODY);
  }
  if (protocol::encode_session_text(utf8, text).size() >
      runtime.key_cells.cell<&OpenNapRuntimeSettings::private_message_byte_limit>()->load(
          std::memory_order_relaxed)) {
    co_return SessionReplyBlocks{};
  }
  const bool target_utf8 = found->text_encoding != 0;
  const std::string encoded = protocol::encode_session_text(target_utf8, text);
  const std::size_t room =
      runtime.max_payload > kServerPrefixBytes ? runtime.max_payload - kServerPrefixBytes : 0;
  const std::string_view kept(encoded.data(),
                              longest_decodable_prefix(encoded, std::min(room, encoded.size()),
                                                       target_utf8));
  if (!has_byte_above_space(kept)) {
    co_return SessionReplyBlocks{};
  }

  EgressOutcome delivered = EgressOutcome::Unavailable;
  if (const auto* local = std::get_if<LocalUserLocation>(&found->user.location)) {
    const std::optional<std::string> shown = protocol::decode_session_text(target_utf8, kept);
    if (shown) {
      delivered = deliver_text_to_user(egress, local->username_key, kServerSender, *shown, false);
    }
  } else {
    std::string frame_payload(kServerSender);
    frame_payload += ' ';
    frame_payload += kept;
    protocol::Frame frame{wire(MessageType::PrivateMessage),
                          protocol::SharedBytes::freeze(std::move(frame_payload))};
    delivered = co_await deliver_frames_to_location(egress, found->user.location, std::move(frame));
  }
  switch (delivered) {
  case EgressOutcome::Offline:
    co_return reply.offline(target);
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
  if (frame == nullptr || !event.session) {
    co_return complete_with_frames(event, {});
  }
  // The payload as UTF-8 text: the requester's bytes read in its encoding.
  std::string payload = protocol::decode_session_text_lossy(event.utf8, frame->payload.view());
  std::optional<SessionReplyBlocks> replies =
      co_await send_anonymous_private_message(runtime, *event.session, std::move(payload),
                                              notice_route(event), event.utf8);
  co_return complete_with_frames(event, replies ? std::move(*replies) : SessionReplyBlocks{});
}

} // namespace kestrum
