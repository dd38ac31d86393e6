/*
 * Turns a session's close reason into its numeric code and its diagnostic text. error_debug
 * chooses the form by kind and takes the words from the three local name functions, which return
 * views of string literals and so never dangle.
 */
#include "runtime/session_error.hpp"

#include <string_view>

#include <fmt/format.h>

namespace kestrum {
namespace {

std::string_view kind_name(SessionError::Kind kind) {
  using Kind = SessionError::Kind;
  switch (kind) {
  case Kind::Rejected:
    return "Rejected";
  case Kind::PeerClosed:
    return "PeerClosed";
  case Kind::Shutdown:
    return "Shutdown";
  case Kind::Backpressure:
    return "Backpressure";
  case Kind::GhostKill:
    return "GhostKill";
  case Kind::StatsPushFull:
    return "StatsPushFull";
  case Kind::LoginTimeout:
    return "LoginTimeout";
  case Kind::EventQueueClosed:
    return "EventQueueClosed";
  case Kind::EventQueueFull:
    return "EventQueueFull";
  case Kind::AuthenticationChannelClosed:
    return "AuthenticationChannelClosed";
  case Kind::RegisteredLoginRejected:
    return "RegisteredLoginRejected";
  case Kind::RegistryCleanupFailed:
    return "RegistryCleanupFailed";
  case Kind::ShareCleanupFailed:
    return "ShareCleanupFailed";
  case Kind::Io:
    return "Io";
  }
  // Reached only by a value that is no enumerator, such as 10 cast to Kind, which prints as "Io".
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
  // The inner value is itself the code, which works because the other kinds start at 4:
  // SecondLogin gives 3, PeerClosed 4. A fifth ProtocolRejection would collide with PeerClosed.
  // The reason of a refused login is not part of the code: WrongPassword and Encoding both give
  // 14.
  if (kind == Kind::Rejected) {
    return static_cast<std::uint16_t>(rejection);
  }
  return static_cast<std::uint16_t>(kind);
}

std::string error_debug(const SessionError& error) {
  using Kind = SessionError::Kind;
  if (error.kind == Kind::Rejected) {
    // Handled before the general form because rejection_name knows only the name, not the number.
    // Doubled braces are fmt's escape for literal ones, so type 750 prints as
    // "Rejected(WrongMessageType { message_type: 750 })".
    if (error.rejection == ProtocolRejection::WrongMessageType) {
      return fmt::format("Rejected(WrongMessageType {{ message_type: {} }})", error.message_type);
    }
    return fmt::format("Rejected({})", rejection_name(error.rejection));
  }
  if (error.kind == Kind::RegisteredLoginRejected) {
    return fmt::format("RegisteredLoginRejected({})",
                       registered_rejection_name(error.registered_rejection));
  }
  // The remaining kinds print their name alone; detail fields set on them are ignored, so two
  // unequal errors can give the same text.
  return std::string(kind_name(error.kind));
}

std::string error_text(const SessionError& error) { return error_debug(error); }

} // namespace kestrum
