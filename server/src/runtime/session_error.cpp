#include "runtime/session_error.hpp"

#include <string_view>

#include <fmt/format.h>

namespace kestrum {
namespace {

std::string_view kind_name(SessionError::Kind kind) {
  using K = SessionError::Kind;
  switch (kind) {
  case K::Rejected:
    return "Rejected";
  case K::PeerClosed:
    return "PeerClosed";
  case K::Shutdown:
    return "Shutdown";
  case K::Backpressure:
    return "Backpressure";
  case K::GhostKill:
    return "GhostKill";
  case K::StatsPushFull:
    return "StatsPushFull";
  case K::LoginTimeout:
    return "LoginTimeout";
  case K::EventQueueClosed:
    return "EventQueueClosed";
  case K::EventQueueFull:
    return "EventQueueFull";
  case K::AuthenticationChannelClosed:
    return "AuthenticationChannelClosed";
  case K::RegisteredLoginRejected:
    return "RegisteredLoginRejected";
  case K::RegistryCleanupFailed:
    return "RegistryCleanupFailed";
  case K::ShareCleanupFailed:
    return "ShareCleanupFailed";
  case K::Io:
    return "Io";
  }
  return "Io";
}

std::string_view rejection_name(ProtocolRejection rejection) {
  switch (rejection) {
  case ProtocolRejection::WrongMessageType:
    return "WrongMessageType";
  case ProtocolRejection::MalformedLogin:
    return "MalformedLogin";
  case ProtocolRejection::Framing:
    return "Framing";
  case ProtocolRejection::SecondLogin:
    return "SecondLogin";
  }
  return "Framing";
}

std::string_view registered_rejection_name(RegisteredLoginRejection rejection) {
  switch (rejection) {
  case RegisteredLoginRejection::InvalidLogin:
    return "InvalidLogin";
  case RegisteredLoginRejection::AccountNotFound:
    return "AccountNotFound";
  case RegisteredLoginRejection::AccountDisabled:
    return "AccountDisabled";
  case RegisteredLoginRejection::WrongPassword:
    return "WrongPassword";
  case RegisteredLoginRejection::DuplicateUsername:
    return "DuplicateUsername";
  case RegisteredLoginRejection::Infrastructure:
    return "Infrastructure";
  case RegisteredLoginRejection::Encoding:
    return "Encoding";
  }
  return "InvalidLogin";
}

} // namespace

std::uint16_t SessionError::code() const noexcept {
  if (kind == Kind::Rejected) {
    return static_cast<std::uint16_t>(rejection);
  }
  return static_cast<std::uint16_t>(kind);
}

std::string error_debug(const SessionError& error) {
  using K = SessionError::Kind;
  if (error.kind == K::Rejected) {
    if (error.rejection == ProtocolRejection::WrongMessageType) {
      return fmt::format("Rejected(WrongMessageType {{ message_type: {} }})", error.message_type);
    }
    return fmt::format("Rejected({})", rejection_name(error.rejection));
  }
  if (error.kind == K::RegisteredLoginRejected) {
    return fmt::format("RegisteredLoginRejected({})",
                       registered_rejection_name(error.registered_rejection));
  }
  return std::string(kind_name(error.kind));
}

std::string error_text(const SessionError& error) { return error_debug(error); }

} // namespace kestrum
