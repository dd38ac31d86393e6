#pragma once

// SessionStep: what one step of the session code comes to. A step that ends the session
// is the close code of the SessionError it ends with (0 to 17: close_code, and the driver
// reads it back with session_error_of); the named values lie above every close code and
// end nothing:
//   Continue           carry on (a handler's frame is handled);
//   Pending            a look without waiting found nothing due (the read step, the
//                      logged-in look); the caller waits on the session's bell;
//   ShutdownUnchanged  a wait that asked for it (ServingOptions) was ended by a change of
//                      the shutdown watch that leaves it false.

#include <cstdint>

#include "runtime/session_error.hpp"

namespace kestrum {

enum class SessionStep : std::uint16_t {
  ShutdownUnchanged = 0xfffd,
  Pending = 0xfffe,
  Continue = 0xffff,
};

// The close code of a kind that carries no fields (not Rejected nor
// RegisteredLoginRejected, whose codes come from SessionError::code()).
[[nodiscard]] constexpr SessionStep close_code(SessionError::Kind kind) noexcept {
  return static_cast<SessionStep>(kind);
}

// The close code of `error`.
[[nodiscard]] inline SessionStep close_code(const SessionError& error) noexcept {
  return static_cast<SessionStep>(error.code());
}

} // namespace kestrum
