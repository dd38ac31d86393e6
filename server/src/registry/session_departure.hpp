#pragma once

// SessionDeparture: the port through which a session's end takes the session out of
// whatever it is a member of (the channels) and lets the members who stay learn of it.
//
// The registry calls `take_session_out` under its lifecycle lock, so a departure and the
// session's removal are one step for every other lifecycle change, and runs the returned
// `deliver_notices` once, after that lock is released: delivery offers frames to other
// sessions' outgoing queues and must not run under it. The channel registry implements
// the port; the service hands it to each session's clean-up guard.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "registry/session_handle.hpp"

namespace kestrum {

// What taking a session out came to.
struct SessionDepartureResult {
  std::vector<std::string> channel_names; // what the session left, by name
  bool incomplete = false;                // a departure notice could not be prepared
  // Delivers the departure notices and reports refusals; empty when there is nothing to
  // deliver. Called at most once.
  std::move_only_function<void()> deliver_notices;
};

class SessionDeparture {
public:
  virtual ~SessionDeparture() = default;

  // Takes the session out of everything it belongs to. None: that failed, and the
  // memberships are as they were. Thread-safe.
  [[nodiscard]] virtual std::optional<SessionDepartureResult>
  take_session_out(const SessionHandle& session) = 0;
};

} // namespace kestrum
