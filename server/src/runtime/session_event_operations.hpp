#pragma once

// SessionEventOperations: the port through which a listener's sessions and its event
// executors run an event's operation. Each event kind is bound to its operation floors
// above them, in dispatch/event_operation_table.hpp (`EventOperationTable` implements
// this port over the runtime record the service start installed); the listener
// (intake/open_nap_listener.cpp) gives one to every loop's inline lane
// (inline_event_lane.hpp), whose executor and sessions share it. A test gives one of its
// own.
//
// Thread-safe: one object serves the sessions and the executor tasks of every loop of a
// listener. Whoever runs an event holds the object (a session through its lane, an
// executor task through a copy of the lane's pointer) until the run ends.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/event_completion.hpp"
#include "runtime/handler_slot.hpp"
#include "runtime/session_event.hpp"

namespace kestrum {

class SessionEventOperations {
public:
  virtual ~SessionEventOperations() = default;

  // Runs one event to its end and answers it once. `slot` is the scope of the event's
  // slot task, null outside the slot; it outlives the run. The event is taken by
  // reference: the implementation moves it into the coroutine it starts before it
  // returns (a by-value parameter would move it once more for every event). The
  // awaitable refers to this object, which must outlive it.
  [[nodiscard]] virtual boost::asio::awaitable<EventCompletion>
  run(SessionEvent&& event, HandlerSlotScope* slot) const = 0;

  // Runs one event to its end in the call when it needs no wait: its completion, with its
  // reply sent as run's would send it. None, with nothing done and the event unchanged,
  // when it must run as run's coroutine instead. A message that ends in the call needs no
  // coroutine frame of its own, nor one of the session's to await it.
  [[nodiscard]] virtual std::optional<EventCompletion> run_now(SessionEvent& event) const = 0;
};

} // namespace kestrum
