#pragma once

// The login trace: the diagnostic record of one login event, and the messages through
// which the login event tells the session how its login ended.
//
// LoginTrace is built at the start of every login event from the login request. It holds
// the nickname and the client string as UTF-8 texts (decoded strictly in the session's
// code page; when that fails, a lossy UTF-8 rendering of the bytes, so a login whose
// nickname cannot be decoded still gets a readable line), the peer address, the
// operation-event recorder, `armed` and the reason recorded last.
//
// End of the trace: when a trace that is still armed is destroyed (the login was neither
// installed nor handed to the unregistered-login notices), a login rejection is
// recorded: without a stored reason, "KESTRUM_LOGIN_REJECTION_UNCLASSIFIED user=.. ip=.."
// is written and the reason is `other`; then the operation event "login.rejected"
// (username, client, ip, reason) is recorded when there is a recorder (a refused event writes
// "KESTRUM_OPERATION_LOG_DEGRADED event=login.rejected"). A moved-from trace records
// nothing.
//
// The control functions answer a login on its login-outcome queue (login_outcome.hpp),
// which holds one answer and never waits: a send that finds the queue closed or full
// fails at once and hands the outcome back, so a refusal sent after the session has gone
// never blocks.
//
// Not thread-safe: a trace belongs to its login event.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/diagnostic_line.hpp"
#include "core/network_address.hpp"
#include "login/refusals/login_abort.hpp"
#include "observability/operation_event_kind.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "runtime/event_completion.hpp"
#include "runtime/login_outcome.hpp"
#include "texts/protocol_text.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

struct LoginRequest;
struct SessionRuntime;

class LoginTrace {
public:
  // Decodes the nickname and client bytes as described above.
  LoginTrace(std::string_view nick_bytes, std::string_view client_bytes, bool utf8,
             IpAddress address, OperationEventRecorder operation_events);
  // The trace of `request` (its nick, client string, code page and peer address).
  LoginTrace(const LoginRequest& request, OperationEventRecorder operation_events);
  LoginTrace(LoginTrace&& other) noexcept;
  LoginTrace& operator=(LoginTrace&&) = delete;
  LoginTrace(const LoginTrace&) = delete;
  LoginTrace& operator=(const LoginTrace&) = delete;
  // The end of the trace (see the file comment).
  ~LoginTrace();

  [[nodiscard]] const std::string& nick() const noexcept { return nick_; }
  [[nodiscard]] const std::string& client() const noexcept { return client_; }
  [[nodiscard]] const IpAddress& address() const noexcept { return address_; }
  // The address in the text of the lines (RFC 5952 for IPv6).
  [[nodiscard]] std::string address_text() const;
  // Appends the "user" and "ip" fields to `line`.
  DiagnosticLine& append_context(DiagnosticLine& line) const;

  [[nodiscard]] bool armed() const noexcept { return armed_; }
  // The login was installed or taken over by the unregistered-login notices: no
  // rejection is recorded at the end.
  void disarm() noexcept { armed_ = false; }

  [[nodiscard]] std::optional<LoginAbortReason> reason() const noexcept { return reason_; }
  void set_reason(LoginAbortReason reason) noexcept { reason_ = reason; }

  // Writes "KESTRUM_LOGIN_ABORTED user=.. ip=.. stage=<stage> reason=<reason>
  // cause=<cause>" and stores the reason.
  void abort(LoginAbortReason reason, std::string_view stage, std::string_view cause);
  // The same for one of the login path's stages, with the reason of that stage.
  void abort(LoginAbortStage stage, std::string_view cause);

private:
  std::string nick_;
  std::string client_;
  IpAddress address_{};
  OperationEventRecorder operation_events_;
  std::optional<LoginAbortReason> reason_;
  bool armed_ = true;
};

// "KESTRUM_LOGIN_ENDPOINT user=.. ip=.. peer_port=.. local_port=.. client=..
// link_speed=.. data_port=..", followed by " result=<word>" when a word is given. The
// local port is 0 when the request does not know it; the client text is redacted as the
// operation log redacts it ("token=abc" shows "token=[REDACTED]").
[[nodiscard]] DiagnosticLine login_endpoint_line(const LoginTrace& trace,
                                                 const LoginRequest& request,
                                                 std::optional<std::string_view> result);

// The end code of a refusal as the event's completion.
[[nodiscard]] EventCompletion login_code_completion(LoginRefusal code) noexcept;

// Sends `outcome` on the request's queue without waiting; false (the outcome dropped)
// when the queue is closed or already holds an answer.
[[nodiscard]] bool send_login_control(const LoginRequest& request, LoginOutcome outcome);
// The same, after recording the peer address in the service's per-minute window of
// client addresses with the live reconnect-cooldown switch (the recorder does nothing
// while the switch is off, and counts an IPv4-mapped address as its IPv4 address).
[[nodiscard]] bool send_login_control_recording(const SessionRuntime& runtime,
                                                const LoginRequest& request, LoginOutcome outcome);

// The peer address of the request as an IpAddress (an IPv4-mapped IPv6 address stays
// IPv6).
[[nodiscard]] IpAddress login_peer_address(const LoginRequest& request);

// The outcome of a login that ends without a reply frame: a refusal with the reason of
// `code` and no frame.
[[nodiscard]] LoginOutcome finished_login_outcome(LoginRefusal code);
// A refusal with the reason of `code` whose reply is `frames` (encoded frames).
[[nodiscard]] LoginOutcome refused_login_outcome(std::string frames, LoginRefusal code);

// Sends `Finished(code)` and answers the event's completion: the code's, or
// RuntimeFailure when the queue was closed.
EventCompletion finish_login(const LoginRequest& request, LoginRefusal code);

// Renders text `key` with `arguments` in the service's language, encodes it strictly in
// the session's code page and builds a login-error frame (type 0) within the runtime's
// payload limit; none when the text cannot be encoded or the frame not built.
[[nodiscard]] std::optional<std::string>
build_login_error_frame(const SessionRuntime& runtime, bool utf8, ProtocolTextKey key,
                        std::span<const TextArg> arguments);

// Sends `Refused(frames, code)` through send_login_control_recording. Answers the code's
// completion, or RuntimeFailure when the queue was closed.
EventCompletion send_refused_login(const SessionRuntime& runtime, const LoginRequest& request,
                                   std::string frames, LoginRefusal code);
// send_refused_login with the fixed text InvalidCredentials (the generic refusal).
EventCompletion send_generic_refusal(const SessionRuntime& runtime, const LoginRequest& request,
                                     LoginRefusal code);

// What a text refusal sends instead when its text cannot be framed: `Finished(5)`,
// `Finished(code)`, or the generic refusal with the code.
enum class LoginTextFallback : std::uint8_t { FinishedInternal, Finished, GenericText };

// The refusal: the text's frame sent with send_refused_login; when the frame cannot be
// built, the fallback (`Finished` through send_login_control). Answers the sent code's
// completion, or RuntimeFailure when the queue was closed.
EventCompletion refuse_login(const SessionRuntime& runtime, const LoginRequest& request,
                             ProtocolTextKey key, std::span<const TextArg> arguments,
                             LoginRefusal code,
                             LoginTextFallback fallback = LoginTextFallback::FinishedInternal);

// The same refusal sent through send_login_control, the address not recorded in the
// per-minute window (so no reconnect cooldown follows it); the fallback is `Finished(code)`.
EventCompletion refuse_login_unrecorded(const SessionRuntime& runtime, const LoginRequest& request,
                                        ProtocolTextKey key, std::span<const TextArg> arguments,
                                        LoginRefusal code);

// The two fixed login refusal texts, whose built-in forms the service proved to fit a
// frame in both code pages.
enum class FixedLoginText : std::uint8_t {
  InvalidCredentials, // "Invalid user name or password" (WRONG_PASSWORD_REJECTION)
  RegisteredOnly,     // "Only registered users are allowed to login" (UNREGISTERED_AUTH_REJECTION)
};
// The login-error frame of a fixed text, as an installed language file has it now, in the
// session's code page (encode_fixed_text_frame). Cannot fail for a runtime whose services
// were assembled; an empty frame payload stands in for a text that does not fit.
[[nodiscard]] std::string build_fixed_login_error_frame(const SessionRuntime& runtime, bool utf8,
                                                        FixedLoginText text);

} // namespace kestrum
