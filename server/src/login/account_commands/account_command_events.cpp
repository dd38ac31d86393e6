/*
 * Runs the password change, account registration and ghost events of a logged-in requester and
 * answers each with a list of reply frames. The handlers check the event, hand the work to the
 * runtime's LoginAccountCommands and send what comes back; registration and ghost share
 * account_call to package the request. A password change replies first and then passes a stored
 * change on through UserCommandOperations. When a needed part is absent, such as the command
 * service, the answer is an empty list.
 */
#include "login/account_commands/account_command_events.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "commands/user_command_operations.hpp"
#include "login/account_commands/login_account_commands.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "protocol/session/login.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"
#include "texts/message_replies.hpp"

namespace kestrum {
namespace {

// The reply to a password change by its result; see the header.
SessionReplyBlocks password_change_reply(const SessionRuntime& runtime, const SessionEvent& event,
                                         const PasswordChangeResult& result) {
  // Only ChangeStored leaves the switch by break and reaches the confirmation below; the other two
  // kinds return from inside it.
  switch (result.kind) {
  case PasswordChangeResult::Kind::ChangeUnavailable:
    return {};
  case PasswordChangeResult::Kind::ChangeRefused: {
    if (!result.tell_user) {
      return {};
    }
    // A '>raw 701' typed in a channel is refused in that channel, where its change would
    // have been confirmed: the route table's reading of a '>' command, which holds over
    // the fixed server text the refusal otherwise is. A service's own flow (NickServ's
    // register and pass) keeps the fixed text beside its own lines.
    std::optional<NoticeTarget> route = notice_route(event);
    if (route && !std::holds_alternative<ChannelNoticeTarget>(*route)) {
      route.reset();
    }
    // No text means that no channel route is left or that the rendering gave nothing. Both lead to
    // the fixed server text.
    const std::optional<std::string> text =
        route ? render_invalid_arguments(runtime.language, event.utf8) : std::nullopt;
    if (!text) {
      return fixed_server_text_frames(runtime, ProtocolTextKey::SHARE_INVALID_ARGUMENTS,
                                      event.utf8);
    }
    // The second argument hides the notice. It can be false here because a user who is not to be
    // told has already returned.
    return build_notice_frames(runtime.max_payload, false, route, *text, event.utf8);
  }
  case PasswordChangeResult::Kind::ChangeStored:
    break;
  }
  // Unlike a refusal, a confirmation takes any route, not just a channel. With a route, frames are
  // built even for a user who is not told, and tell_user then only decides whether the notice is
  // hidden.
  const std::optional<NoticeTarget> route = notice_route(event);
  if (!route) {
    if (!result.tell_user) {
      return {};
    }
    return fixed_server_text_frames(runtime, ProtocolTextKey::SET_PASS_CHANGED, event.utf8);
  }
  return build_notice_frames(runtime.max_payload, !result.tell_user, route,
                             render_password_changed(runtime.language, event.utf8), event.utf8);
}

// The account command call of an event whose requester is still there.
std::optional<AccountCommandCall> account_call(const SessionRuntime& runtime,
                                               HandlerSlotScope* slot, const SessionEvent& event) {
  // The result is none for an event without a frame, one without a session, and a session whose
  // snapshot can no longer be had. Callers answer all three with the empty list.
  const protocol::Frame* frame = event_frame(event);
  if (frame == nullptr || !event.session) {
    return std::nullopt;
  }
  std::optional<SessionSnapshot> snapshot = event_sender_snapshot(runtime, event);
  if (!snapshot) {
    return std::nullopt;
  }
  return AccountCommandCall{&runtime,      slot, *frame, notice_route(event), *event.session,
                            std::move(*snapshot), event.utf8};
}

} // namespace

boost::asio::awaitable<EventCompletion>
run_password_change_event(const SessionRuntime& runtime, HandlerSlotScope* slot,
                          SessionEvent event) {
  const protocol::Frame* frame = event_frame(event);
  // The local shared_ptr holds the command service across the co_await below.
  const std::shared_ptr<LoginAccountCommands> commands = runtime.account_commands;
  if (frame == nullptr || !event.session || !commands) {
    co_return complete_with_frames(event, {});
  }
  const auto decoded = protocol::decode_change_password(*frame);
  if (!decoded.is_parsed()) {
    co_return complete_with_frames(event, {});
  }
  std::string password(decoded.value());
  // The relay needs the password as text, while the change itself takes the raw bytes. This form
  // has to be made before the move below gives password away.
  std::string password_text = protocol::decode_session_text_lossy(event.utf8, password);
  const PasswordChangeResult result =
      co_await commands->change_user_password(runtime, slot, std::move(password), *event.session,
                                              event.utf8);
  // Sent ahead of the relay, so the requester does not wait for the linked servers.
  send_reply_frames(event, password_change_reply(runtime, event, result));
  const std::shared_ptr<UserCommandOperations> relay = runtime.user_commands;
  if (result.kind == PasswordChangeResult::Kind::ChangeStored && relay) {
    co_await relay->propagate_password_change(result.user_name, password_text);
  }
  // Reached with or without a relay; the earlier exits lie before password_text exists.
  wipe_secret(password_text);
  co_return EventCompletion::Completed;
}

boost::asio::awaitable<EventCompletion>
run_register_account_event(const SessionRuntime& runtime, HandlerSlotScope* slot,
                           SessionEvent event) {
  std::optional<AccountCommandCall> call = account_call(runtime, slot, event);
  const std::shared_ptr<LoginAccountCommands> commands = runtime.account_commands;
  if (!call || !commands) {
    co_return complete_with_frames(event, {});
  }
  // The call is moved away here, so it must not be read afterwards.
  SessionReplyBlocks frames = co_await commands->register_user_account(std::move(*call));
  co_return complete_with_frames(event, std::move(frames));
}

boost::asio::awaitable<EventCompletion>
run_ghost_event(const SessionRuntime& runtime, HandlerSlotScope* slot, SessionEvent event) {
  std::optional<AccountCommandCall> call = account_call(runtime, slot, event);
  if (!call) {
    co_return complete_with_frames(event, {});
  }
  // Only a malformed request is stopped here. The test is not for a parsed one, because an empty
  // request is valid and has to reach the service.
  if (protocol::decode_ghost_request(call->request).is_malformed()) {
    co_return complete_with_frames(
        event, wrong_argument_count_frames(runtime.language, runtime.max_payload,
                                           call->snapshot.identity.error_notice_off, call->route,
                                           event.utf8));
  }
  // Fetched after the format test, so a malformed request gets its answer even when there is no
  // command service.
  const std::shared_ptr<LoginAccountCommands> commands = runtime.account_commands;
  if (!commands) {
    co_return complete_with_frames(event, {});
  }
  SessionReplyBlocks frames = co_await commands->ghost(std::move(*call));
  co_return complete_with_frames(event, std::move(frames));
}

} // namespace kestrum
