#include "session/session_close.hpp"

#include <array>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/diagnostic_line.hpp"

namespace kestrum {
namespace {

using CloseKind = SessionError::Kind;

DiagnosticLine& with_suffix(DiagnosticLine& line, const SessionLogSuffix& suffix) {
  return line.field("user", suffix.user).field("ip", suffix.ip);
}

// The registry's lifecycle lock for a step of the session's end: at once when it is
// free. When another session's end (mostly one on another loop) holds it, this loop's
// other work runs first, once: a crowd leaving together made every loop sleep on the
// lock in turn, while the channels still talking waited for those loops. Owns nothing
// when the guard is not armed.
boost::asio::awaitable<std::unique_lock<std::mutex>> lifecycle_turn(const SessionCleanupGuard& guard) {
  std::unique_lock<std::mutex> lifecycle = guard.try_lock_lifecycle();
  if (guard.armed() && !lifecycle.owns_lock()) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    lifecycle = guard.try_lock_lifecycle();
    if (!lifecycle.owns_lock()) {
      lifecycle = guard.lock_lifecycle();
    }
  }
  co_return lifecycle;
}

} // namespace

ResolvedCloseReason resolve_close_reason(const SessionError& stop,
                                         const CloseRequest& request) noexcept {
  if ((stop.kind != CloseKind::Shutdown && stop.kind != CloseKind::Backpressure) ||
      request.kind == CloseRequestKind::None) {
    return {stop, std::nullopt};
  }
  switch (request.kind) {
  case CloseRequestKind::GhostKill:
    return {SessionError::of(CloseKind::GhostKill), std::nullopt};
  case CloseRequestKind::GhostReclaimed:
    return {SessionError::of(CloseKind::GhostKill),
            PortChange{static_cast<std::uint16_t>(request.detail >> 16),
                       static_cast<std::uint16_t>(request.detail & 0xFFFF)}};
  case CloseRequestKind::StatsPushFull:
    return {SessionError::of(CloseKind::StatsPushFull), std::nullopt};
  default:
    // The transfer-flood enforcement, the minimum-share check and any value beyond.
    return {SessionError::of(CloseKind::Shutdown), std::nullopt};
  }
}

LogoutReason logout_reason(const SessionError& reason, bool shutting_down) noexcept {
  switch (reason.kind) {
  case CloseKind::PeerClosed:
    return LogoutReason::PeerClosed;
  case CloseKind::Shutdown:
    return shutting_down ? LogoutReason::ServerStopped : LogoutReason::Killed;
  case CloseKind::Backpressure:
  case CloseKind::StatsPushFull:
    return LogoutReason::SendBacklog;
  case CloseKind::GhostKill:
    return LogoutReason::GhostKill;
  case CloseKind::EventQueueClosed:
    return LogoutReason::ServerStopped;
  default:
    return LogoutReason::NetworkError;
  }
}

std::string_view abnormal_close_id(const SessionError& reason) noexcept {
  switch (reason.kind) {
  case CloseKind::Rejected:
    switch (reason.rejection) {
    case ProtocolRejection::WrongMessageType:
      return "wrong-message-type";
    case ProtocolRejection::MalformedLogin:
      return "malformed-login";
    case ProtocolRejection::Framing:
      return "framing";
    case ProtocolRejection::SecondLogin:
      return "";
    }
    return "";
  case CloseKind::Backpressure:
    return "backpressure";
  case CloseKind::StatsPushFull:
    return "stats-push-full";
  case CloseKind::EventQueueClosed:
    return "event-queue-closed";
  case CloseKind::EventQueueFull:
    return "event-queue-full";
  case CloseKind::AuthenticationChannelClosed:
    return "authentication-channel-closed";
  case CloseKind::RegistryCleanupFailed:
    return "registry-cleanup-failed";
  case CloseKind::ShareCleanupFailed:
    return "share-cleanup-failed";
  case CloseKind::Io:
    return "io";
  default:
    return "";
  }
}

void log_abnormal_close(const SessionError& reason, const SessionLogSuffix& suffix) {
  const std::string_view id = abnormal_close_id(reason);
  if (id.empty()) {
    return;
  }
  DiagnosticLine line("KESTRUM_SESSION_CLOSED_ABNORMALLY");
  with_suffix(line, suffix).field("reason", id);
  if (reason.kind == CloseKind::Rejected && reason.rejection == ProtocolRejection::WrongMessageType) {
    line.field("message_type", reason.message_type);
  }
  line.emit();
}

bool lingers_after_end(const SessionError& reason) noexcept {
  switch (reason.kind) {
  case CloseKind::LoginTimeout:
  case CloseKind::RegisteredLoginRejected:
    return true;
  case CloseKind::Rejected:
    return reason.rejection != ProtocolRejection::Framing;
  default:
    return false;
  }
}

boost::asio::awaitable<SessionError> close_session(SessionClosing& session, SessionError stop) {
  const bool shutting_down = session.shutting_down && session.shutting_down();

  // 1. The reason, refined by the close request of the entry.
  SessionError reason = stop;
  if (session.registry_handle) {
    ResolvedCloseReason resolved =
        resolve_close_reason(stop, session.registry_handle->read_close_request());
    reason = resolved.reason;
    if (resolved.reason.kind == SessionError::Kind::GhostKill) {
      session.port_change = resolved.port_change;
    }
  }
  // 2. The logout word, on the entry and in the operation log.
  if (session.registry_handle) {
    const LogoutReason word = logout_reason(reason, shutting_down);
    session.registry_handle->record_close_code(static_cast<std::uint8_t>(word));
    if (auto record = std::move(session.record_logout)) {
      session.record_logout = nullptr;
      record(word);
    }
  }
  // 3. A login that was submitted and never answered.
  if (session.phase == SessionPhase::Submitted &&
      reason.kind != SessionError::Kind::RegisteredLoginRejected &&
      reason.kind != SessionError::Kind::Shutdown) {
    DiagnosticLine line("KESTRUM_LOGIN_SESSION_ENDED");
    with_suffix(line, session.log_suffix)
        .field("before", "answer")
        .field("end", error_debug(reason))
        .emit();
  }
  // 4.
  session.phase = SessionPhase::Closed;
  // 5. The backup-storage exchange.
  if (auto leave = std::move(session.backup_leave)) {
    session.backup_leave = nullptr;
    if (std::optional<std::string> failed = co_await leave()) {
      DiagnosticLine line("KESTRUM_VWB_BACKUP_DEGRADED");
      with_suffix(line, session.log_suffix)
          .field("stage", "leave")
          .field("error_id", "join")
          .field("error", *failed)
          .emit();
    }
  }
  // 6. The registry. The guard's release (the reset below) still hands off a removal
  // that could not be completed here.
  bool registry_failed = false;
  if (session.registry_handle) {
    SessionCleanupGuard& guard = *session.registry_handle;
    std::unique_lock<std::mutex> withdrawal = co_await lifecycle_turn(guard);
    guard.logical_disconnect(std::move(withdrawal));
    std::unique_lock<std::mutex> removal = co_await lifecycle_turn(guard);
    if (auto drained = guard.drain_pending_channel_notifications(std::move(removal)); !drained) {
      DiagnosticLine line("KESTRUM_SESSION_CLEANUP_FAILED");
      with_suffix(line, session.log_suffix)
          .field("operation", "persist")
          .field("error", error_text(drained.error()))
          .emit();
      registry_failed = true;
    }
    session.registry_handle.reset();
  }
  // The session has left the registry: a share message still being handled makes no
  // activity entry for it now, so ending the entry here ends it for good.
  session.share_activity.release();
  // 7. The share session.
  bool share_failed = false;
  if (auto close_share = std::move(session.share_close)) {
    session.share_close = nullptr;
    if (std::optional<std::string> failed = co_await close_share()) {
      DiagnosticLine line("KESTRUM_SHARE_SESSION_CLEANUP_FAILED");
      with_suffix(line, session.log_suffix).field("error_id", *failed).emit();
      share_failed = true;
    }
  }
  // 8.
  if (registry_failed) {
    co_return SessionError::of(SessionError::Kind::RegistryCleanupFailed);
  }
  if (share_failed) {
    co_return SessionError::of(SessionError::Kind::ShareCleanupFailed);
  }
  co_return reason;
}

} // namespace kestrum
