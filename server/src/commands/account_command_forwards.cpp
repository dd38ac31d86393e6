/*
 * Turns session events into calls of the user command operations, or into fixed refusal texts, and
 * wraps whatever frames result into the event's completion. Forwarded commands go through one
 * generic coroutine steered by a CommandForward value; redirect and cycle have their own path,
 * which checks the word count first. The notice handlers only look up the sender and pick a text.
 * Where something needed is absent, such as the sender or the frame, the answer is a completion
 * with no frames.
 */
#include "commands/account_command_forwards.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commands/user_command_operations.hpp"
#include "core/user_level.hpp"
#include "delivery/messages/messaging_events.hpp"
#include "delivery/egress/user_egress.hpp"
#include "delivery/messages/user_ping.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/users/operator_command.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_small_replies.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {
namespace {

using Frames = UserCommandOperations::Frames;

} // namespace

// The event is taken by value, so the coroutine still owns it after the await, when the completion
// is built from it.
boost::asio::awaitable<EventCompletion>
forward_user_command(const SessionRuntime& runtime, SessionEvent event, CommandForward forward) {
  const protocol::Frame* frame = event_frame(event);
  if (forward.operation == nullptr || frame == nullptr || !event.session) {
    co_return complete_with_frames(event, {});
  }
  UserCommandCall call{&runtime, *frame, std::nullopt, *event.session, std::nullopt, event.utf8};
  // With snapshot_first off, the operation is called with an empty snapshot and has to cope with a
  // requester that may be gone.
  if (forward.snapshot_first) {
    call.snapshot = event_sender_snapshot(runtime, event);
    if (!call.snapshot) {
      co_return complete_with_frames(event, {});
    }
  }
  // Without this the route stays empty, which makes the replies plain 404 messages.
  if (forward.routed) {
    call.route = notice_route(event);
  }
  // The local shared_ptr keeps the operations object alive while its coroutine is suspended,
  // whatever happens to the runtime's own pointer meanwhile.
  const std::shared_ptr<UserCommandOperations> operations = runtime.user_commands;
  if (!operations) {
    co_return complete_with_frames(event, {});
  }
  Frames frames = co_await ((*operations).*(forward.operation))(std::move(call));
  co_return complete_with_frames(event, std::move(frames));
}

// Only short commands are refused here. Any message type other than RedirectClient is decoded as a
// cycle, so this handler must be bound to those two kinds alone.
boost::asio::awaitable<EventCompletion>
run_user_redirect_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                        SessionEvent event) {
  const protocol::Frame* frame = event_frame(event);
  if (frame == nullptr || !event.session || !runtime.registry) {
    co_return complete_with_frames(event, {});
  }
  // A redirect needs a target and at least two more words, a cycle a target and one.
  const bool words_enough = frame->message_type == protocol::wire(protocol::MessageType::RedirectClient)
                                ? protocol::decode_redirect_client(*frame).is_parsed()
                                : protocol::decode_cycle_client(*frame).is_parsed();
  if (!words_enough) {
    const std::optional<SessionSnapshot> requester = event_sender_snapshot(runtime, event);
    if (!requester) {
      co_return complete_with_frames(event, {});
    }
    // The level is weighed before the words, as for a redirect that has them all, and
    // answers as that refusal does: through the route, whatever the error-notice mode.
    if (!at_least(requester->identity.level, UserLevel::Elite)) {
      co_return complete_with_frames(
          event, permission_denied_frames(runtime.language, runtime.max_payload, false,
                                          notice_route(event), event.utf8));
    }
    co_return complete_with_frames(
        event, wrong_argument_count_frames(runtime.language, runtime.max_payload,
                                           requester->identity.error_notice_off,
                                           notice_route(event), event.utf8));
  }
  // The level of a complete command is not checked in this handler; the request goes on with the
  // session handle, from which the requester can be looked up.
  UserRedirectRequest request;
  request.message_type = frame->message_type;
  // The payload is copied so that the request owns its bytes across the await.
  request.payload = std::string(frame->payload.view());
  request.requester = *event.session;
  request.route = notice_route(event);
  request.utf8 = event.utf8;
  const UserEgress egress = user_egress_of(runtime);
  Frames frames = co_await redirect_or_cycle_user(runtime, egress, std::move(request));
  co_return complete_with_frames(event, std::move(frames));
}

boost::asio::awaitable<EventCompletion>
run_invalid_arguments_notice_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                                   SessionEvent event) {
  const std::optional<SessionSnapshot> requester = event_sender_snapshot(runtime, event);
  if (!requester || requester->identity.error_notice_off) {
    co_return complete_with_frames(event, {});
  }
  co_return complete_with_frames(
      event,
      fixed_server_text_frames(runtime, ProtocolTextKey::SHARE_INVALID_ARGUMENTS, event.utf8));
}

boost::asio::awaitable<EventCompletion>
run_invalid_speed_notice_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                               SessionEvent event) {
  // Only the sender's presence counts here; unlike the two invalid-arguments handlers, this one
  // does not look at error_notice_off.
  if (!event_sender_snapshot(runtime, event)) {
    co_return complete_with_frames(event, {});
  }
  co_return complete_with_frames(
      event,
      fixed_server_text_frames(runtime, ProtocolTextKey::SET_SPEED_INVALID_SPEED, event.utf8));
}

boost::asio::awaitable<EventCompletion>
run_whois_invalid_arguments_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                                  SessionEvent event) {
  const std::optional<SessionSnapshot> requester = event_sender_snapshot(runtime, event);
  if (!requester || requester->identity.error_notice_off) {
    co_return complete_with_frames(event, {});
  }
  // The encoding comes from the session's snapshot, not from event.utf8; any nonzero value selects
  // UTF-8.
  const bool utf8 = requester->identity.text_encoding != 0;
  co_return complete_with_frames(
      event, fixed_server_text_frames(runtime, ProtocolTextKey::SHARE_INVALID_ARGUMENTS, utf8));
}

} // namespace kestrum
