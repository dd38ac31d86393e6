#pragma once

// SessionLifecycleSink: where the session registry announces logins (and, with the
// session end, logouts and delegated changes) to the server links. The service start
// installs one sink (the sending side of a bounded queue); without one the registry
// announces nothing.
//
// Capacity is reserved before a change is made: `reserve` never waits and answers a
// permit for one queue slot, or null when the queue is full or closed (the registry
// then refuses the change with LifecycleBackpressure). A permit is used once, by one
// send; destroying a permit that sent nothing returns its slot. `reserve` may be called
// under the registry's locks; sends are made after the registry lock is released.
// Thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "network_address.hpp"
#include "session_handle.hpp"
#include "session_record.hpp"

namespace kestrum {

// A committed login.
struct SessionLoginEvent {
  SessionHandle handle;
  SessionIdentity identity;
  IpAddress address;
  std::uint8_t outcome = 1;            // a login, as the commit reports it
  bool first_terminal = false;         // the user had no other committed terminal
  std::vector<std::string> channel_names; // empty for a login
  std::uint8_t close_code = SessionEntry::kNoCloseCode;
};

using SessionLifecycleEvent = std::variant<SessionLoginEvent>;

class LifecyclePermit {
public:
  // Returns the slot when nothing was sent.
  virtual ~LifecyclePermit() = default;
  // Queues the event in the reserved slot (the sink stamps it with the current Unix
  // time). Called at most once.
  virtual void send_session_event(SessionLifecycleEvent event) = 0;
};

class SessionLifecycleSink {
public:
  virtual ~SessionLifecycleSink() = default;
  // One slot, or null when none is free; never waits.
  [[nodiscard]] virtual std::unique_ptr<LifecyclePermit> reserve() = 0;
};

} // namespace kestrum
