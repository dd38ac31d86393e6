#pragma once

// FollowUpExecutor: the port through which an event executes a follow-up event, the
// event a '>' command typed into a channel stands for (">kick bob" runs the kick event).
// The registered session executor implements it (dispatch/event_operation_table.hpp)
// and the service start installs it in the runtime record; tests install a recording
// fake.
//
// Contract:
//   - the follow-up runs to its end inside the outer event's execution (in the same
//     task) and its completion is returned; the outer event completes with it;
//   - it runs under the outer event's slot permit: `slot` is the outer event's scope and
//     no second permit is ever asked for (with one permit a second request would never
//     be granted);
//   - the follow-up answers on its own reply, which the outer event moved into it;
//   - a follow-up is never a channel text event, so it never enters the '>' chain
//     again and nesting stays one level deep.
// Thread-safe; holds no state between calls.

#include <boost/asio/awaitable.hpp>

#include "runtime/event_completion.hpp"
#include "runtime/handler_slot.hpp"
#include "runtime/session_event.hpp"

namespace kestrum {

struct SessionRuntime;

class FollowUpExecutor {
public:
  virtual ~FollowUpExecutor() = default;
  [[nodiscard]] virtual boost::asio::awaitable<EventCompletion>
  execute(const SessionRuntime& runtime, SessionEvent event, HandlerSlotScope* slot) const = 0;
};

} // namespace kestrum
