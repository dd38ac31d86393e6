/*
 * Turns a presence into the login or logout event that is queued for the links, and reads the
 * clock for its time stamp.
 */
#include "registry/session_lifecycle_sink.hpp"
#include "core/unix_time.hpp"

#include <chrono>
#include <utility>

namespace kestrum {

// The presence is taken by value, so its strings and lists can be moved into the event. Its
// terminal_flag becomes first_terminal for a login and last_terminal for a logout.
SessionLifecycleEvent presence_event(SessionPresence presence, bool logged_in,
                                     std::uint64_t unix_time) {
  if (logged_in) {
    return SessionLoginEvent{
        .handle = presence.handle,
        .identity = std::move(presence.identity),
        .address = presence.address,
        .outcome = presence.outcome,
        .first_terminal = presence.terminal_flag,
        .close_code = presence.close_code,
        .unix_time = unix_time,
        .announced = std::move(presence.announced),
    };
  }
  return SessionLogoutEvent{
      .handle = presence.handle,
      .identity = std::move(presence.identity),
      .address = presence.address,
      .username_key = std::move(presence.username_key),
      .outcome = presence.outcome,
      .last_terminal = presence.terminal_flag,
      .channel_names = std::move(presence.channel_names),
      .close_code = presence.close_code,
      .unix_time = unix_time,
      .yielded = presence.yielded,
  };
}

std::uint64_t lifecycle_unix_seconds() noexcept {
  // A clock reading that unix_now cannot express becomes 0, so stamping never fails.
  return unix_now().value_or(0);
}

} // namespace kestrum
