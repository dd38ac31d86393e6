#pragma once

// The event operation table: the operation each session event kind is bound to, and the
// runs of an event through it with the session runtime record the service start
// installed, each answered once. The sessions and the listener's executors reach it
// through the port EventOperationTable fills (runtime/session_event_operations.hpp).
//
// run_event_operation runs the operation bound to the event's kind (the table in
// event_operation_table.cpp, one line a kind, checked at compile time to bind every
// kind once; the kinds are the keys of runtime/client_message_table.hpp's rows and the
// kinds raised outside it):
//   Noop       completes at once with Completed (nothing to do, nothing to answer);
//   Login      the login (run_login_event, login_event.hpp): answers on the login's
//              outcome queue, never on a reply channel;
//   any other  the kind's function run_<name>_event, a SessionEventHandler
//              (session_event_handler.hpp); kinds that one execution serves share one,
//              and each forwarded operator command names its UserCommandOperations
//              member (run_forwarded_command, commands/account_command_forwards.hpp).
//              A value beyond the kinds answers its empty reply and completes with
//              Completed.
// Before the operation, the level gate of the kind's row (level_gate.hpp): a requester
// below its minimum level is refused there, and the operation does not run.
// Without a runtime record (null: a service that was never started), every event but a
// refusal at the session limit (Noop, which completes) ends with RuntimeFailure and drops
// its reply unsent, so the requester sees it closed; a login then gets no outcome, which
// its session reads as a closed login channel.
//
// `slot` is the handler-slot scope of the task that runs the event, null outside the
// slot (the listener's direct and share lanes, the administration side). Work that waits
// for the blocking-work pool passes it on, so the permit is lent back meanwhile. It must
// outlive the execution. The execution holds no lock across an await.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/event_completion.hpp"
#include "runtime/follow_up_executor.hpp"
#include "runtime/handler_slot.hpp"
#include "runtime/session_event.hpp"
#include "runtime/session_event_operations.hpp"

namespace kestrum {

struct SessionRuntime;

[[nodiscard]] boost::asio::awaitable<EventCompletion>
run_event_operation(std::shared_ptr<const SessionRuntime> runtime, SessionEvent event,
                    HandlerSlotScope* slot);

// The same with a runtime record the caller holds for the whole execution. No coroutine
// itself: it returns the kind's own coroutine, which refers to `runtime` and `slot`, to
// be awaited at once.
[[nodiscard]] boost::asio::awaitable<EventCompletion>
start_event_operation(const SessionRuntime& runtime, SessionEvent&& event,
                      HandlerSlotScope* slot);

// The same run ended in the call, by the form that ends so of the operation of a kind
// whose row says it may (`.ends_in_call`: a private message delivered at once,
// run_private_message_now): the completion. None, with nothing done and the event
// unchanged, for every other event, which start_event_operation runs.
[[nodiscard]] std::optional<EventCompletion>
run_event_operation_now(const SessionRuntime& runtime, SessionEvent& event);

// The table as the sessions' port (runtime/session_event_operations.hpp), over the record
// every event runs with: run is start_event_operation (run_event_operation without a
// record), run_now run_event_operation_now (none without a record). The listener makes
// one for all its loops' lanes.
class EventOperationTable final : public SessionEventOperations {
public:
  explicit EventOperationTable(std::shared_ptr<const SessionRuntime> runtime) noexcept
      : runtime_(std::move(runtime)) {}

  [[nodiscard]] boost::asio::awaitable<EventCompletion>
  run(SessionEvent&& event, HandlerSlotScope* slot) const override;
  [[nodiscard]] std::optional<EventCompletion> run_now(SessionEvent& event) const override;

private:
  std::shared_ptr<const SessionRuntime> runtime_;
};

// The follow-up port (runtime/follow_up_executor.hpp) over this executor: a nested
// execution of the event, under the outer event's slot scope, in a coroutine frame of
// its own; a channel text event is refused with RuntimeFailure.
class OperationTableFollowUpExecutor final : public FollowUpExecutor {
public:
  [[nodiscard]] boost::asio::awaitable<EventCompletion>
  execute(const SessionRuntime& runtime, SessionEvent event, HandlerSlotScope* slot) const override;
};

// Sends the empty form of the event's answer on its reply channel: an empty list of
// frame blocks, "nothing to write" for a login-phase check, or an empty, ended frame
// stream; nothing when the event carries no reply. A requester that went away is not an
// error.
void answer_empty(SessionEvent& event);

} // namespace kestrum
