/*
 * Answers two kinds of session event: a request to connect, disconnect, kill or remove a linked
 * server, and a request to reset the stored passwords of the linked servers. Both entry points run
 * through complete_control_request, which gathers the requester, the frame and the reply settings
 * from the event, awaits the answer function and completes the event with its frames. For server
 * control, the level check comes before the installed ServerLinkControl is asked, and its outcome
 * picks the reply. A successful link action returns no frames and tells the operators instead,
 * while a refusal goes back to the requester through ControlReply. No state is kept here between
 * events.
 */
#include "links/server_control_events.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "accounts/login_auth.hpp"
#include "links/server_link_control.hpp"
#include "persistence/links/linked_server_passwords.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "protocol/session/server_control.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/session/set_server_passwords.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/hook_slot.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_small_replies.hpp"
#include "settings/operator_notice.hpp"
#include "texts/message_builders.hpp"
#include "texts/message_replies.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using K = ProtocolTextKey;
using protocol::ServerControlKind;

// How one server-control request is answered: the requester's encoding and limit, its
// ERROR mode and the route.
struct ControlReply {
  // Borrowed, not owned: the runtime must outlive the coroutine that answers the request.
  const SessionRuntime& runtime;
  std::optional<NoticeTarget> route;
  // Set from the requester's error_notice_off; notice and wrong_argument_count pass it on,
  // unavailable does not.
  bool quiet = false;
  bool utf8 = false;

  // `encoded` must already be rendered for the same `utf8` setting, since this only frames the
  // text and does not pick its wording.
  [[nodiscard]] SessionReplyBlocks notice(std::string_view encoded) const {
    return build_notice_frames(runtime.max_payload, quiet, route, encoded, utf8);
  }
  [[nodiscard]] SessionReplyBlocks wrong_argument_count() const {
    return wrong_argument_count_frames(runtime.language, runtime.max_payload, quiet, route, utf8);
  }
  [[nodiscard]] SessionReplyBlocks permission_denied() const {
    return notice(render_permission_denied_payload(runtime.language, utf8));
  }
  [[nodiscard]] SessionReplyBlocks no_such_server() const {
    return notice(render_server_not_found(runtime.language, utf8));
  }
  // SERVER_CONTROL_UNAVAILABLE goes out as a 404 whatever the route and the ERROR mode.
  [[nodiscard]] SessionReplyBlocks unavailable() const {
    return encode_error_frames(runtime.max_payload,
                               render_server_control_unavailable(runtime.language, utf8), true);
  }
};

// Connect and Disconnect ask for Admin, Kill and Remove for Elite. A kind added later falls into
// the Elite branch unless it is named here.
[[nodiscard]] bool may_control(ServerControlKind kind, UserLevel level) noexcept {
  const UserLevel needed = kind == ServerControlKind::Connect || kind == ServerControlKind::Disconnect
                               ? UserLevel::Admin
                               : UserLevel::Elite;
  return at_least(level, needed);
}

// Null while no link control is installed. The caller keeps the returned shared_ptr across its
// awaits, because link, drop and remove take only a plain reference to the control.
std::shared_ptr<ServerLinkControl> control_handle(const SessionRuntime& runtime) {
  return installed_hook(runtime.server_link_control);
}

// Sends the actor and host twice: within text rendered in the runtime's language, and as separate
// notice fields. The send's result is ignored, so it cannot change the reply to the requester.
void tell_operators(const SessionRuntime& runtime, K key, NoticeKind kind, std::string_view actor,
                    std::string_view host) {
  const std::string text =
      render_protocol_text(key, runtime.language, {{"actor", actor}, {"hostname", host}});
  (void)operator_notice_privileged_target(runtime, protocol::kUserModeServer, text,
                                          NoticeFields(notice_kind_id(kind), 1, actor, host));
}

// Requested means the link was asked for, so the operators hear of a request and the requester
// gets no frames. Unavailable leaves the switch and shares the reply used when no control is
// installed.
boost::asio::awaitable<SessionReplyBlocks> link(const ControlReply& reply, ServerLinkControl& control,
                                                const std::string& actor, std::string host) {
  const LinkRequestOutcome outcome = co_await control.request_link(host);
  switch (outcome) {
  case LinkRequestOutcome::Requested:
    tell_operators(reply.runtime, K::SERVER_LINK_REQUESTED, NoticeKind::ServerLink, actor, host);
    co_return SessionReplyBlocks{};
  case LinkRequestOutcome::AlreadyLinked:
    co_return reply.notice(render_already_linked(reply.runtime.language, host, reply.utf8));
  case LinkRequestOutcome::NoSuchServer:
    co_return reply.no_such_server();
  case LinkRequestOutcome::Unavailable:
    break;
  }
  co_return reply.unavailable();
}

// Serves both Disconnect and Kill. `disconnect` is passed to the control and also picks the
// operator notice and the refusal text, so the three stay in step. Refused and Failed get the same
// reply.
boost::asio::awaitable<SessionReplyBlocks> drop(const ControlReply& reply, ServerLinkControl& control,
                                                const std::string& actor, std::string host,
                                                bool disconnect) {
  const LinkDropResult dropped =
      co_await control.disconnect_or_kill(host, disconnect, actor, std::nullopt);
  switch (dropped.outcome) {
  case LinkDropOutcome::NoSuchServer:
    co_return reply.no_such_server();
  case LinkDropOutcome::Done:
    (void)operator_notice_server_link(reply.runtime, disconnect, actor, host);
    co_return SessionReplyBlocks{};
  case LinkDropOutcome::Refused:
  case LinkDropOutcome::Failed:
    break;
  }
  co_return reply.notice(disconnect
                             ? render_cannot_delink_server(reply.runtime.language, host, reply.utf8)
                             : render_cannot_kill_server(reply.runtime.language, host, reply.utf8));
}

boost::asio::awaitable<SessionReplyBlocks> remove(const ControlReply& reply,
                                                  ServerLinkControl& control,
                                                  const std::string& actor, std::string host) {
  const LinkRemoveOutcome outcome = co_await control.remove_server(host);
  switch (outcome) {
  case LinkRemoveOutcome::Removed:
    tell_operators(reply.runtime, K::SERVER_REMOVED, NoticeKind::ServerRemove, actor, host);
    co_return SessionReplyBlocks{};
  case LinkRemoveOutcome::NoSuchServer:
    co_return reply.no_such_server();
  case LinkRemoveOutcome::Refused:
  // Both refusals lead to the one cannot-remove reply, so the requester does not learn which of
  // them occurred.
  case LinkRemoveOutcome::RefusedOther:
    break;
  }
  co_return reply.notice(render_cannot_remove_server(reply.runtime.language, host, reply.utf8));
}

// A control request whose requester is still there: its snapshot, its frame and how it
// is answered.
struct ControlRequest {
  SessionSnapshot requester;
  // Borrowed from the event, which has to stay alive while this request is being answered.
  const protocol::Frame* frame = nullptr;
  ControlReply reply;
};

std::optional<ControlRequest> control_request_of(const SessionRuntime& runtime,
                                                 const SessionEvent& event) {
  std::optional<SessionSnapshot> requester = event_sender_snapshot(runtime, event);
  const protocol::Frame* frame = event_frame(event);
  // Either one missing ends the request: without the snapshot there is no level to check, and
  // without the frame nothing to decode.
  if (!requester || frame == nullptr) {
    return std::nullopt;
  }
  // Read before the snapshot is moved into the result below.
  const bool quiet = requester->identity.error_notice_off;
  return ControlRequest{std::move(*requester), frame,
                        ControlReply{runtime, notice_route(event), quiet, event.utf8}};
}

// Completes `event` with the frames `answer` gives its control request; with none when the
// requester has gone.
template <class Answer>
boost::asio::awaitable<EventCompletion>
complete_control_request(const SessionRuntime& runtime, SessionEvent event, Answer answer) {
  // Stays in this coroutine's frame until the answer has finished, as the answer functions take it
  // by reference.
  const std::optional<ControlRequest> control_request = control_request_of(runtime, event);
  if (!control_request) {
    co_return complete_with_frames(event, {});
  }
  co_return complete_with_frames(event, co_await answer(*control_request));
}

boost::asio::awaitable<SessionReplyBlocks>
server_control_frames(const ControlRequest& control_request) {
  const SessionSnapshot& requester = control_request.requester;
  const ControlReply& reply = control_request.reply;
  // Decoding comes before the level check because the level needed depends on the decoded kind. A
  // malformed frame therefore gets the argument-count reply whatever the requester's level.
  const auto decoded = protocol::decode_server_control(*control_request.frame);
  if (!decoded.is_parsed()) {
    co_return reply.wrong_argument_count();
  }
  const protocol::ServerControl request = decoded.value();
  if (!may_control(request.kind, requester.identity.level)) {
    co_return reply.permission_denied();
  }
  // An argument that does not decode does not end the request here; the fallback goes on as the
  // host.
  std::string host = protocol::decode_session_text(reply.utf8, request.argument).value_or("");
  const std::shared_ptr<ServerLinkControl> control = control_handle(reply.runtime);
  if (!control) {
    // With no control installed, Connect is told that the service is unavailable, while
    // Disconnect, Kill and Remove are told that there is no such server.
    co_return request.kind == ServerControlKind::Connect ? reply.unavailable()
                                                         : reply.no_such_server();
  }
  const std::string& actor = requester.identity.name;
  SessionReplyBlocks frames;
  switch (request.kind) {
  case ServerControlKind::Connect:
    frames = co_await link(reply, *control, actor, std::move(host));
    break;
  case ServerControlKind::Disconnect:
  case ServerControlKind::Kill:
    frames = co_await drop(reply, *control, actor, std::move(host),
                           request.kind == ServerControlKind::Disconnect);
    break;
  case ServerControlKind::Remove:
    frames = co_await remove(reply, *control, actor, std::move(host));
    break;
  }
  co_return frames;
}

boost::asio::awaitable<SessionReplyBlocks>
server_passwords_reset_frames(const ControlRequest& control_request) {
  const ControlReply& reply = control_request.reply;
  const SessionRuntime& runtime = reply.runtime;
  // An exact match on Console, not a minimum level. It is tested before decoding, so the password
  // is not extracted for other requesters.
  if (control_request.requester.identity.level != UserLevel::Console) {
    co_return reply.permission_denied();
  }
  auto decoded = protocol::decode_set_server_passwords(*control_request.frame);
  if (!decoded.is_parsed()) {
    co_return reply.wrong_argument_count();
  }
  if (!runtime.login_authority) {
    co_return SessionReplyBlocks{};
  }
  std::string password = std::move(decoded.value());
  // The job holds `password` by reference, so the string must stay in place, unwiped, until
  // run_blocking has been awaited.
  auto job = [database = runtime.login_authority->database(), &password] {
    return reset_all_linked_server_passwords(database, password);
  };
  const auto stored = co_await runtime.login_authority->run_blocking(std::move(job));
  // Wiped before the result is examined, so a reset that was not stored clears this string too.
  wipe_secret(password);
  SessionReplyBlocks frames;
  if (!stored) {
    co_return frames;
  }
  if (const std::optional<std::string> text =
          render_server_passwords_reset(runtime.language, {}, reply.utf8)) {
    // Passes false for quiet, so the confirmation does not depend on the requester's ERROR mode.
    frames = build_notice_frames(runtime.max_payload, false, reply.route, *text, reply.utf8);
  }
  co_return frames;
}

} // namespace

// The handler slot is unused. `runtime` is held by reference across the awaits, while the event is
// moved into the coroutine that completes it.
boost::asio::awaitable<EventCompletion>
run_server_control_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                         SessionEvent event) {
  co_return co_await complete_control_request(runtime, std::move(event), server_control_frames);
}

boost::asio::awaitable<EventCompletion>
run_server_passwords_reset_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                                 SessionEvent event) {
  co_return co_await complete_control_request(runtime, std::move(event),
                                              server_passwords_reset_frames);
}

} // namespace kestrum
