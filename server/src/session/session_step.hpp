#pragma once

// SessionStep: what one step of the session code comes to. A step that ends the session
// is named for the SessionError it ends with, and its value is that error's close code
// (close_code; the driver reads it back with session_error_of). The other values lie
// above every close code and end nothing:
//   Continue           carry on (a handler's frame is handled);
//   Pending            a look without waiting found nothing due (the read step, the
//                      logged-in look); the caller waits on the session's bell;
//   ShutdownUnchanged  a wait that asked for it (ServingOptions) was ended by a change of
//                      the shutdown watch that leaves it false.

#include <cstdint>
#include <utility>

#include "runtime/session_error.hpp"

namespace kestrum {

enum class SessionStep : std::uint16_t {
  // Rejected, by its inner value; the others by their close code, so the numbers live
  // in SessionError alone.
  WrongMessageType = std::to_underlying(ProtocolRejection::WrongMessageType),
  MalformedLogin = std::to_underlying(ProtocolRejection::MalformedLogin),
  Framing = std::to_underlying(ProtocolRejection::Framing),
  SecondLogin = std::to_underlying(ProtocolRejection::SecondLogin),
  PeerClosed = std::to_underlying(SessionError::Kind::PeerClosed),
  Shutdown = std::to_underlying(SessionError::Kind::Shutdown),
  Backpressure = std::to_underlying(SessionError::Kind::Backpressure),
  GhostKill = std::to_underlying(SessionError::Kind::GhostKill),
  StatsPushFull = std::to_underlying(SessionError::Kind::StatsPushFull),
  LoginTimeout = std::to_underlying(SessionError::Kind::LoginTimeout),
  EventQueueClosed = std::to_underlying(SessionError::Kind::EventQueueClosed),
  EventQueueFull = std::to_underlying(SessionError::Kind::EventQueueFull),
  AuthenticationChannelClosed = std::to_underlying(SessionError::Kind::AuthenticationChannelClosed),
  RegisteredLoginRejected = std::to_underlying(SessionError::Kind::RegisteredLoginRejected),
  RegistryCleanupFailed = std::to_underlying(SessionError::Kind::RegistryCleanupFailed),
  ShareCleanupFailed = std::to_underlying(SessionError::Kind::ShareCleanupFailed),
  Io = std::to_underlying(SessionError::Kind::Io),

  ShutdownUnchanged = 0xfffd,
  Pending = 0xfffe,
  Continue = 0xffff,
};

// The step that ends the session with a kind that carries no fields (for Rejected the
// wrong message type's, for RegisteredLoginRejected the code of every reason).
[[nodiscard]] constexpr SessionStep close_code(SessionError::Kind kind) noexcept {
  using K = SessionError::Kind;
  switch (kind) {
  case K::Rejected:
    return SessionStep::WrongMessageType;
  case K::PeerClosed:
    return SessionStep::PeerClosed;
  case K::Shutdown:
    return SessionStep::Shutdown;
  case K::Backpressure:
    return SessionStep::Backpressure;
  case K::GhostKill:
    return SessionStep::GhostKill;
  case K::StatsPushFull:
    return SessionStep::StatsPushFull;
  case K::LoginTimeout:
    return SessionStep::LoginTimeout;
  case K::EventQueueClosed:
    return SessionStep::EventQueueClosed;
  case K::EventQueueFull:
    return SessionStep::EventQueueFull;
  case K::AuthenticationChannelClosed:
    return SessionStep::AuthenticationChannelClosed;
  case K::RegisteredLoginRejected:
    return SessionStep::RegisteredLoginRejected;
  case K::RegistryCleanupFailed:
    return SessionStep::RegistryCleanupFailed;
  case K::ShareCleanupFailed:
    return SessionStep::ShareCleanupFailed;
  case K::Io:
    break;
  }
  return SessionStep::Io;
}

// The step that ends the session with `error`: its close code.
[[nodiscard]] constexpr SessionStep close_code(const SessionError& error) noexcept {
  if (error.kind != SessionError::Kind::Rejected) {
    return close_code(error.kind);
  }
  switch (error.rejection) {
  case ProtocolRejection::WrongMessageType:
    break;
  case ProtocolRejection::MalformedLogin:
    return SessionStep::MalformedLogin;
  case ProtocolRejection::Framing:
    return SessionStep::Framing;
  case ProtocolRejection::SecondLogin:
    return SessionStep::SecondLogin;
  }
  return SessionStep::WrongMessageType;
}

namespace session_step_detail {

// Each step that ends the session has its error's close code as its value.
constexpr bool steps_are_close_codes() {
  using K = SessionError::Kind;
  for (const K kind :
       {K::PeerClosed, K::Shutdown, K::Backpressure, K::GhostKill, K::StatsPushFull,
        K::LoginTimeout, K::EventQueueClosed, K::EventQueueFull, K::AuthenticationChannelClosed,
        K::RegisteredLoginRejected, K::RegistryCleanupFailed, K::ShareCleanupFailed, K::Io}) {
    if (std::to_underlying(close_code(kind)) != std::to_underlying(kind)) {
      return false;
    }
  }
  for (const ProtocolRejection rejection :
       {ProtocolRejection::WrongMessageType, ProtocolRejection::MalformedLogin,
        ProtocolRejection::Framing, ProtocolRejection::SecondLogin}) {
    if (std::to_underlying(close_code(SessionError{SessionError::Kind::Rejected, rejection})) !=
        std::to_underlying(rejection)) {
      return false;
    }
  }
  return true;
}
static_assert(steps_are_close_codes(), "a step that ends the session is not its close code");

} // namespace session_step_detail

} // namespace kestrum
