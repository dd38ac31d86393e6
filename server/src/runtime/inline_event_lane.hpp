#pragma once

// The inline lane of session events: a logged-in session runs the commonest events (a
// private message, a line of channel text: the rows of runtime/client_message_table.hpp
// whose `.in_session` says so) itself, in its own task, instead of handing them to the
// listener's event executor and waiting for the reply. Such an event does
// its whole work without waiting for storage or another task, so running it in place
// saves the hand-over, the executor's task and the reply's wake-up, and lets one read of
// many lines deliver them all before the recipients write: they then write many lines
// at once.
//
// Each event loop of a listener has its own lane, sharing the handler slot of that loop's
// executor: an event runs inline only while a permit of that slot is free at once, and
// holds it while it runs, so at most as many events of the loop do their work at the same
// time as its slot allows. Otherwise the event is handed over as usual. Thread-safe: the
// slot and the operations are shared by the sessions of the loop.

#include <memory>

#include "core/cache_line.hpp"
#include "runtime/handler_slot.hpp"
#include "runtime/session_event_operations.hpp"

namespace kestrum {

// On a cache line of its own: the sessions of its loop read it for every event, and the
// lanes of a listener's loops are made one after the other, beside each other's slots,
// whose permits the other loops take and give back as often.
struct alignas(kCacheLineBytes) InlineEventLane {
  HandlerSlot slot;
  // Where each event's operation runs: the listener's operation table
  // (dispatch/event_operation_table.hpp), whose run_now the session tries first for the
  // events it may end at once. Never null.
  std::shared_ptr<const SessionEventOperations> operations;
};

} // namespace kestrum
