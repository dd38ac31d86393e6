#pragma once

// EventCompletion: the one-byte result of executing one session event in the registered
// session runtime. Callers only distinguish three values; a login event that refused or
// abandoned its login ends with another value (the refusal's end code) that means
// nothing to any caller.
//
//   LoginCompleted  a login event installed its session and finished the post-login work
//   Completed       the event's work finished, whatever it came to for the user
//   RuntimeFailure  the execution stopped on an internal failure; the event's reply was
//                   dropped unsent, so the requester sees its reply channel closed

#include <cstdint>

namespace kestrum {

enum class EventCompletion : std::uint8_t {
  LoginCompleted = 7,
  Completed = 10,
  RuntimeFailure = 255,
};

// The completion of a login event that ended with end code `code` (not one of the
// named values' meanings).
[[nodiscard]] constexpr EventCompletion login_end_completion(std::uint8_t code) noexcept {
  return static_cast<EventCompletion>(code);
}

} // namespace kestrum
