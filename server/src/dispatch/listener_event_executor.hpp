#pragma once

// The session-event executor of one OpenNap listener binding on one event loop: takes the
// events that the binding's connections on that loop post and runs each to its end on the
// same loop (its tasks are tasks of the loop, async/event_loop.hpp), inside the executor
// or as a task of one of three sets, by the lane of the event's kind (EventLane: the
// kind's row of runtime/client_message_table.hpp names it, or its entry among the kinds
// raised outside the table). Slot tasks each first take one of the `event_concurrency`
// permits of the executor's HandlerSlot, so at most that many do their work at once; a
// share query takes the slot, though its kind's lane is the share set's.
//
// Ordinary events wait for their permit inside their own task, so the executor keeps
// taking events meanwhile. A slot task runs its event inside a HandlerSlotScope holding
// the permit and hands the runner a pointer to that scope: work that waits for blocking
// storage lends the permit back through it (handler_slot.hpp), so another slot event may
// run meanwhile. Inline, direct and share events run without a permit and get a null
// scope. The permits are granted in the order in which they were asked for. Each wake-up looks at the ends of the slot, share and direct
// tasks first, in that order, then at the next event. The executor ends with Drained
// once every sender of the queue is gone, every queued event is taken and every task
// has ended (slot tasks awaited first, then share, then direct), or with TaskFailed as
// soon as one event task panicked or was cancelled; ending aborts the tasks still
// running.

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/client_message_table.hpp"
#include "runtime/event_completion.hpp"
#include "runtime/handler_slot.hpp"
#include "runtime/inline_event_lane.hpp"
#include "runtime/session_event.hpp"

namespace kestrum {

// The lane of an event: its kind's, but the slot for a share query; pure.
[[nodiscard]] EventLane event_lane(const SessionEvent& event) noexcept;

enum class ExecutorOutcome : std::uint8_t { TaskFailed, Drained };

// Runs the events over the listener's inline lane: its slot is the executor's HandlerSlot
// (its permits the `event_concurrency` above), which the sessions' inline events share,
// and its operations run every event (SessionEventOperations::run,
// runtime/session_event_operations.hpp; the executor discards the completion). Event
// tasks get strands of `task_executor` (an I/O context's executor).
[[nodiscard]] boost::asio::awaitable<ExecutorOutcome>
run_listener_event_executor(SessionEventReceiver events, std::shared_ptr<const InlineEventLane> lane,
                            boost::asio::any_io_executor task_executor);

} // namespace kestrum
