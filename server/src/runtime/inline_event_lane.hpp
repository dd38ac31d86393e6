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
// slot and the runner are shared by the sessions of the loop.

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/cache_line.hpp"
#include "runtime/event_completion.hpp"
#include "runtime/handler_slot.hpp"
#include "runtime/session_event.hpp"

namespace kestrum {

// Runs one event to its end; the listener passes the registered session runtime with a
// copy of the service object. `slot` is the scope of the event's slot task, null outside
// the slot; it outlives the run. The event is taken by reference: a runner moves it into
// the coroutine it starts before it returns (a by-value parameter would move it once
// more for every event).
using SessionEventRunner =
    std::function<boost::asio::awaitable<EventCompletion>(SessionEvent&&, HandlerSlotScope* slot)>;

// Runs one event to its end in the call when it needs no wait: its completion, with its
// reply sent as the runner's run would send it. None, with nothing done and the event
// unchanged, when it must run as the runner's coroutine instead. A message that ends in
// the call needs no coroutine frame of its own, nor one of the session's to await it.
using SessionEventNowRunner =
    std::function<std::optional<EventCompletion>(SessionEvent& event, HandlerSlotScope* slot)>;

// On a cache line of its own: the sessions of its loop read it for every event, and the
// lanes of a listener's loops are made one after the other, beside each other's slots,
// whose permits the other loops take and give back as often.
struct alignas(kCacheLineBytes) InlineEventLane {
  HandlerSlot slot;
  std::shared_ptr<const SessionEventRunner> runner; // never null
  // Tried before `runner` for the events it may end at once; null: `runner` runs them all.
  std::shared_ptr<const SessionEventNowRunner> run_now = nullptr;
};

} // namespace kestrum
