#include "delivery/messages/messaging_events.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "accounts/session_checks.hpp"
#include "core/diagnostic_line.hpp"
#include "core/network_address.hpp"
#include "delivery/messages/private_message_delivery.hpp"
#include "delivery/messages/service_message_port.hpp"
#include "delivery/egress/user_egress.hpp"
#include "delivery/messages/user_ping.hpp"
#include "encoding/utf8.hpp"
#include "protocol/users/private_message.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/session/user_ping.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/notice_frames.hpp"
#include "texts/protocol_text_keys.hpp"

namespace kestrum {

UserEgress user_egress_of(const SessionRuntime& runtime) {
  if (runtime.egress) {
    return *runtime.egress;
  }
  return UserEgress(runtime.registry, runtime.user_directory, runtime.max_payload);
}

namespace {

using DeliveryOutcome = std::expected<std::vector<protocol::SharedBytes>, PrivateMessageFailure>;

boost::asio::awaitable<EventCompletion> completed(EventCompletion completion) {
  co_return completion;
}

// deliver_private_message started from a plain function, so that its request moves
// straight into the delivery's own frame.
boost::asio::awaitable<DeliveryOutcome> start_delivery(const SessionRuntime& runtime,
                                                       const UserEgress& egress,
                                                       PrivateMessageRequest&& request) {
  return deliver_private_message(runtime, egress, std::move(request));
}

boost::asio::awaitable<EventCompletion> deliver_and_answer(const SessionRuntime& runtime,
                                                           std::shared_ptr<const UserEgress> egress,
                                                           PrivateMessageRequest request,
                                                           SessionEvent event) {
  auto delivered = co_await start_delivery(runtime, *egress, std::move(request));
  if (!delivered) {
    // A failed command: nothing is answered and the reply is dropped.
    DiagnosticLine("KESTRUM_PRIVATE_MESSAGE_DEGRADED error_id=membership-gate").emit();
    event.reply = std::monostate{};
    co_return EventCompletion::RuntimeFailure;
  }
  co_return complete_with_frames(event, std::move(*delivered));
}

// The texts of a message that decoding changes (not ASCII, say), decoded; the views of
// a settled message point here or into the frame. Not moved, so the views stay valid.
struct DecodedTexts {
  DecodedTexts() = default;
  DecodedTexts(const DecodedTexts&) = delete;
  DecodedTexts& operator=(const DecodedTexts&) = delete;

  std::string recipient;
  std::string text;
  // The route of the event's frame note: a message typed in a channel (">msg", a raw
  // 205) is answered there, not with a 404.
  std::optional<NoticeTarget> route;
};

// What is decided of a private message before its delivery: the completion when it is
// answered there, else the message to deliver, viewing `message` and `decoded`.
std::variant<EventCompletion, PrivateMessageView>
settle_private_message(const SessionRuntime& runtime, SessionEvent& event,
                       const protocol::PrivateMessage& message, DecodedTexts& decoded) {
  if (!event.session || !runtime.registry) {
    return complete_with_frames(event, {});
  }
  PrivateMessageView request;
  request.sender = *event.session;
  request.recipient =
      protocol::decode_session_text_view(event.utf8, message.target, decoded.recipient);
  // ASCII reads the same in either encoding, and decoding anything else gives a character
  // beyond ASCII, so the one scan here tells the rules and the line's encoding for good.
  request.text_ascii = encoding::is_ascii_text(message.text);
  request.text = request.text_ascii
                     ? message.text
                     : protocol::decode_session_text_view(event.utf8, message.text, decoded.text);
  // A message to the consent pseudo-user is the user's consent reply, never a message.
  if (record_consent_reply(runtime, request.sender, request.recipient, request.text)) {
    return complete_with_frames(event, {});
  }
  request.queue_echo = message.target;
  request.utf8 = event.utf8;
  request.receipt = event_delivery_receipt(event);
  decoded.route = notice_route(event);
  request.route = &decoded.route;
  return request;
}

// A message to a user, its frame decoded: `message` views the payload of `event`'s
// frame. The event is moved from only when the delivery has to wait; the awaitable,
// which refers to `runtime`, is to be awaited at once.
boost::asio::awaitable<EventCompletion> answer_private_message(const SessionRuntime& runtime,
                                                               SessionEvent& event,
                                                               const protocol::PrivateMessage& message) {
  // Not a coroutine: what is decided without waiting is answered here, and a message to
  // deliver goes to the delivery's coroutine, which the caller awaits at once.
  DecodedTexts decoded;
  std::variant<EventCompletion, PrivateMessageView> settled =
      settle_private_message(runtime, event, message, decoded);
  if (const auto* done = std::get_if<EventCompletion>(&settled)) {
    return completed(*done);
  }
  const PrivateMessageView& request = std::get<PrivateMessageView>(settled);
  // The runtime's shared service when there is one (always, once the service runs).
  std::shared_ptr<const UserEgress> egress = runtime.egress;
  if (egress) {
    if (std::optional<std::vector<protocol::SharedBytes>> answer =
            deliver_private_message_now(runtime, *egress, request)) {
      return completed(complete_with_frames(event, std::move(*answer)));
    }
  } else {
    egress = std::make_shared<const UserEgress>(user_egress_of(runtime));
  }
  // The delivery may wait, so it owns copies of what the frame and `decoded` hold, made
  // before the event (and its frame) moves into it.
  PrivateMessageRequest owned = PrivateMessageRequest::copy_of(request);
  return deliver_and_answer(runtime, std::move(egress), std::move(owned), std::move(event));
}

// The same message when it ends without waiting; none, with nothing done and the event
// unchanged, when it must go through answer_private_message.
std::optional<EventCompletion> answer_private_message_now(const SessionRuntime& runtime,
                                                          SessionEvent& event,
                                                          const protocol::PrivateMessage& message) {
  // Only the runtime's shared service delivers at once: without it the delivery builds
  // its own, which answer_private_message keeps for the coroutine.
  if (event.session && runtime.registry && !runtime.egress) {
    return std::nullopt;
  }
  DecodedTexts decoded;
  std::variant<EventCompletion, PrivateMessageView> settled =
      settle_private_message(runtime, event, message, decoded);
  if (const auto* done = std::get_if<EventCompletion>(&settled)) {
    return *done;
  }
  if (std::optional<std::vector<protocol::SharedBytes>> answer = deliver_private_message_now(
          runtime, *runtime.egress, std::get<PrivateMessageView>(settled))) {
    return complete_with_frames(event, std::move(*answer));
  }
  return std::nullopt;
}

// A command to a service: the runtime's service port runs it; without one it answers
// empty, and is never delivered as a message.
boost::asio::awaitable<EventCompletion> answer_service_command(const SessionRuntime& runtime,
                                                               HandlerSlotScope* slot,
                                                               SessionEvent& event,
                                                               ServicePseudoUser service) {
  if (const ServiceMessagePort* port = runtime.service_messages.get()) {
    return port->answer(runtime, slot, std::move(event), service);
  }
  return completed(complete_with_frames(event, {}));
}

} // namespace

boost::asio::awaitable<EventCompletion> run_private_message_event(const SessionRuntime& runtime,
                                                                  HandlerSlotScope* slot,
                                                                  SessionEvent event) {
  // Not a coroutine: it hands back the coroutine of the branch taken, which the caller
  // awaits at once. A message to a user goes on with the reading taken here.
  const std::optional<protocol::PrivateMessage> message = event_private_message(event);
  if (!message) {
    return completed(complete_with_frames(event, {}));
  }
  if (const std::optional<ServicePseudoUser> service = service_pseudo_user_named(message->target)) {
    return answer_service_command(runtime, slot, event, *service);
  }
  return answer_private_message(runtime, event, *message);
}

std::optional<EventCompletion> run_private_message_now(const SessionRuntime& runtime,
                                                       SessionEvent& event) {
  const std::optional<protocol::PrivateMessage> message = event_private_message(event);
  if (!message || service_pseudo_user_named(message->target)) {
    return std::nullopt;
  }
  return answer_private_message_now(runtime, event, *message);
}

boost::asio::awaitable<EventCompletion>
run_user_ping_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  const protocol::Frame* frame = event_frame(event);
  if (frame == nullptr || !event.session || !runtime.registry) {
    co_return complete_with_frames(event, {});
  }
  const auto decoded = protocol::decode_ping_message(*frame);
  if (!decoded.is_parsed()) {
    co_return complete_with_frames(event, {});
  }
  const protocol::UserPing& ping = decoded.value();
  UserPingRequest request;
  request.message_type = ping.message_type;
  request.target = protocol::decode_session_text_lossy(event.utf8, ping.target);
  if (ping.rest) {
    request.extra = protocol::decode_session_text_lossy(event.utf8, *ping.rest);
  }
  request.requester = *event.session;
  request.utf8 = event.utf8;
  const UserEgress egress = user_egress_of(runtime);
  SessionReplyBlocks frames = co_await deliver_ping_or_pong(runtime, egress, std::move(request));
  co_return complete_with_frames(event, std::move(frames));
}

} // namespace kestrum
