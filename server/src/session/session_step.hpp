#pragma once

// Step results of the session code: every step of the session driver yields a 16-bit
// value, kSessionContinue to carry on or the close code of a SessionError (0 to 17) that
// ends the session.

#include <cstdint>

#include "runtime/session_error.hpp"

namespace kestrum {

using SessionStep = std::uint16_t;

inline constexpr SessionStep kSessionContinue = 0xffff;

// The close code of a kind that carries no fields (not Rejected nor
// RegisteredLoginRejected, whose codes come from SessionError::code()).
[[nodiscard]] constexpr SessionStep close_code(SessionError::Kind kind) noexcept {
  return static_cast<SessionStep>(kind);
}

} // namespace kestrum
