#include "login/refusals/login_trace.hpp"

#include <utility>

#include "core/asio_ip_address.hpp"
#include "observability/redaction.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/login_request.hpp"
#include "runtime/session_runtime.hpp"
#include "runtime/session_services.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

namespace {

// Strictly decoded in the session's code page; else the lossy UTF-8 rendering of the
// bytes, so the line shows what can be shown.
std::string trace_text(std::string_view bytes, bool utf8) {
  if (std::optional<std::string> text = protocol::decode_session_text(utf8, bytes)) {
    return std::move(*text);
  }
  return protocol::decode_session_text_lossy(true, bytes);
}

} // namespace

LoginTrace::LoginTrace(std::string_view nick_bytes, std::string_view client_bytes, bool utf8,
                       IpAddress address, OperationEventRecorder operation_events)
    : nick_(trace_text(nick_bytes, utf8)), client_(trace_text(client_bytes, utf8)),
      address_(address), operation_events_(std::move(operation_events)) {}

LoginTrace::LoginTrace(const LoginRequest& request, OperationEventRecorder operation_events)
    : LoginTrace(request.message.nick, request.message.client_info, request.utf8,
                 login_peer_address(request), std::move(operation_events)) {}

LoginTrace::LoginTrace(LoginTrace&& other) noexcept
    : nick_(std::move(other.nick_)), client_(std::move(other.client_)), address_(other.address_),
      operation_events_(std::move(other.operation_events_)), reason_(other.reason_),
      armed_(std::exchange(other.armed_, false)) {}

LoginTrace::~LoginTrace() {
  if (!armed_) {
    return;
  }
  // A destructor must not throw; a failing line or recorder is dropped.
  try {
    if (!reason_) {
      DiagnosticLine line("KESTRUM_LOGIN_REJECTION_UNCLASSIFIED");
      append_context(line).emit();
    }
    const LoginAbortReason reason = reason_.value_or(LoginAbortReason::Other);
    if (operation_events_) {
      record_operation_event(operation_events_,
                             LoginRejected{nick_, client_, address_, static_cast<std::uint8_t>(reason)});
    }
  } catch (...) {
  }
}

std::string LoginTrace::address_text() const {
  return ip_address_text(address_);
}

DiagnosticLine& LoginTrace::append_context(DiagnosticLine& line) const {
  return append_login_context(line, nick_, address_text());
}

void LoginTrace::abort(LoginAbortReason reason, std::string_view stage, std::string_view cause) {
  reason_ = reason;
  login_aborted_line(nick_, address_text(), stage, reason, cause).emit();
}

void LoginTrace::abort(LoginAbortStage stage, std::string_view cause) {
  abort(login_abort_stage_reason(stage), login_abort_stage_word(stage), cause);
}

DiagnosticLine login_endpoint_line(const LoginTrace& trace, const LoginRequest& request,
                                   std::optional<std::string_view> result) {
  DiagnosticLine line("KESTRUM_LOGIN_ENDPOINT");
  trace.append_context(line)
      .field("peer_port", request.peer_address.port())
      .field("local_port", request.local_address ? request.local_address->port() : 0)
      // The client text is what the client chose to send: a secret in it stays out of
      // the line as it stays out of the operation log.
      .field("client", redact_text(trace.client()))
      .field("link_speed", request.message.link_speed)
      .field("data_port", request.message.port);
  if (result) {
    line.field("result", *result);
  }
  return line;
}

IpAddress login_peer_address(const LoginRequest& request) {
  return ip_address_of(request.peer_address.address());
}

EventCompletion login_code_completion(LoginRefusal code) noexcept {
  return login_end_completion(std::to_underlying(code));
}

bool send_login_control(const LoginRequest& request, LoginOutcome outcome) {
  return request.login_outcome_sender.try_send(std::move(outcome));
}

bool send_login_control_recording(const SessionRuntime& runtime, const LoginRequest& request,
                                  LoginOutcome outcome) {
  if (runtime.record_minute_client_address) {
    runtime.record_minute_client_address(
        login_peer_address(request), runtime.connection_limits.load().reconnect_cooldown_enabled);
  }
  return send_login_control(request, std::move(outcome));
}

LoginOutcome finished_login_outcome(LoginRefusal code) {
  return RefusedLoginOutcome{code, std::string()};
}

LoginOutcome refused_login_outcome(std::string frames, LoginRefusal code) {
  return RefusedLoginOutcome{code, std::move(frames)};
}

EventCompletion finish_login(const LoginRequest& request, LoginRefusal code) {
  if (!send_login_control(request, finished_login_outcome(code))) {
    return EventCompletion::RuntimeFailure;
  }
  return login_code_completion(code);
}

std::optional<std::string> build_login_error_frame(const SessionRuntime& runtime, bool utf8,
                                                   ProtocolTextKey key,
                                                   std::span<const TextArg> arguments) {
  const std::string text = render_protocol_text(key, runtime.language, arguments);
  auto encoded = protocol::encode_session_text_strict(utf8, text);
  if (!encoded) {
    return std::nullopt;
  }
  auto frame = protocol::encode_frame(protocol::wire(protocol::MessageType::LoginError), *encoded,
                                      runtime.max_payload);
  if (!frame) {
    return std::nullopt;
  }
  return std::string(frame->view());
}

EventCompletion send_refused_login(const SessionRuntime& runtime, const LoginRequest& request,
                                   std::string frames, LoginRefusal code) {
  if (!send_login_control_recording(runtime, request,
                                    refused_login_outcome(std::move(frames), code))) {
    return EventCompletion::RuntimeFailure;
  }
  return login_code_completion(code);
}

EventCompletion send_generic_refusal(const SessionRuntime& runtime, const LoginRequest& request,
                                     LoginRefusal code) {
  return send_refused_login(
      runtime, request,
      build_fixed_login_error_frame(runtime, request.utf8, FixedLoginText::InvalidCredentials),
      code);
}

EventCompletion refuse_login(const SessionRuntime& runtime, const LoginRequest& request,
                             ProtocolTextKey key, std::span<const TextArg> arguments,
                             LoginRefusal code, LoginTextFallback fallback) {
  std::optional<std::string> frame = build_login_error_frame(runtime, request.utf8, key, arguments);
  if (frame) {
    return send_refused_login(runtime, request, std::move(*frame), code);
  }
  switch (fallback) {
  case LoginTextFallback::GenericText:
    return send_generic_refusal(runtime, request, code);
  case LoginTextFallback::Finished:
    return finish_login(request, code);
  case LoginTextFallback::FinishedInternal:
    break;
  }
  return finish_login(request, LoginRefusal::Infrastructure);
}

EventCompletion refuse_login_unrecorded(const SessionRuntime& runtime, const LoginRequest& request,
                                        ProtocolTextKey key, std::span<const TextArg> arguments,
                                        LoginRefusal code) {
  std::optional<std::string> frame = build_login_error_frame(runtime, request.utf8, key, arguments);
  if (!frame) {
    return finish_login(request, code);
  }
  if (!send_login_control(request, refused_login_outcome(std::move(*frame), code))) {
    return EventCompletion::RuntimeFailure;
  }
  return login_code_completion(code);
}

std::string build_fixed_login_error_frame(const SessionRuntime& runtime, bool utf8,
                                          FixedLoginText text) {
  const auto type = protocol::wire(protocol::MessageType::LoginError);
  const ProtocolTextKey key = text == FixedLoginText::InvalidCredentials
                                  ? ProtocolTextKey::WRONG_PASSWORD_REJECTION
                                  : ProtocolTextKey::UNREGISTERED_AUTH_REJECTION;
  // Read at each refusal, so an installed language file has its say; the assembled
  // services proved that the built-in text it gives way to frames in either code page.
  auto frame = encode_fixed_text_frame(type, key, runtime.language, runtime.max_payload, utf8);
  if (!frame) {
    return std::string(protocol::encode_empty_frame(type).view());
  }
  return std::string(frame->view());
}

} // namespace kestrum
