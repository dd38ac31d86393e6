#pragma once

// SessionEventHandler: the one signature of every event kind's handler,
// run_<name>_event, as the registered session runtime's dispatch calls it: the runtime
// the event works in, the handler slot it may lend back while it waits for storage
// (null: the event runs outside the slot), and the event itself. The event is taken by
// value, since the handler is a coroutine that runs past its caller's full expression;
// the runtime must outlive it.
//
// Each handler is declared through the type (`[[nodiscard]] SessionEventHandler
// run_x_event;`), so the signatures cannot drift apart; the definitions spell it out.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/event_completion.hpp"
#include "runtime/handler_slot.hpp"
#include "runtime/session_event.hpp"

namespace kestrum {

struct SessionRuntime;

using SessionEventHandler = boost::asio::awaitable<EventCompletion>(const SessionRuntime& runtime,
                                                                    HandlerSlotScope* slot,
                                                                    SessionEvent event);

// The same kind's run ended in the call, for a kind whose row says it may end so
// (`.ends_in_call`, runtime/client_message_table.hpp): its completion when it needed no
// wait, with its answer sent; none, with nothing done and the event unchanged, when it
// must run as the kind's handler instead.
using SessionEventNowHandler = std::optional<EventCompletion>(const SessionRuntime& runtime,
                                                              SessionEvent& event);

} // namespace kestrum
