#pragma once

// The registered session runtime's forwarded operator commands and its fixed refusals.
//
// A forwarded kind checks that the requester is still there (when its forward takes the
// snapshot), hands the client frame to its operation (user_command_operations.hpp) with
// the requester's snapshot, and sends the frames the operation answers. A requester that
// is gone gets the empty list and the operation is not called. Without installed
// operations every kind answers the empty list. Which operation a kind runs is bound
// with the kind in the executor (dispatch/event_operation_table.cpp).
//
// A redirect (821) with fewer than three words, or a cycle (822) with fewer than two, is
// not handed on: the requester gets "wrong number of arguments" (on the route, or a 404
// unless its ERROR notices are off); the others go to redirect_or_cycle_user
// (delivery/messages/user_ping.hpp).
//
// Fixed refusals, each one 404 built from the runtime's prepared texts:
//   InvalidArgumentsNotice   "Invalid arguments", unless the requester is gone or has its
//                            ERROR notices off;
//   InvalidSpeedNotice       "invalid speed" whenever the requester is there;
//   WhoisInvalidArguments    as InvalidArgumentsNotice, in the encoding the requester's
//                            session records.
//
// All complete with Completed.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "commands/user_command_operations.hpp"
#include "runtime/session_event_handler.hpp"

namespace kestrum {

// How a forwarded kind meets its operation: the member of UserCommandOperations that runs
// it, whether the requester's snapshot goes with the call (a requester that is gone then
// gets the empty list before the operation is called), and whether its replies follow
// the event's frame note (event_reply.hpp) rather than going out as plain 404 messages.
struct CommandForward {
  boost::asio::awaitable<UserCommandOperations::Frames> (UserCommandOperations::*operation)(
      UserCommandCall) = nullptr;
  bool snapshot_first = true;
  bool routed = true;
};

// Runs the event's command as `forward` says (see above).
[[nodiscard]] boost::asio::awaitable<EventCompletion>
forward_user_command(const SessionRuntime& runtime, SessionEvent event, CommandForward forward);

// The executor's entry of a forwarded kind.
template <CommandForward kForward>
[[nodiscard]] boost::asio::awaitable<EventCompletion>
run_forwarded_command(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  return forward_user_command(runtime, std::move(event), kForward);
}

// UserRedirect and UserCycle.
[[nodiscard]] SessionEventHandler run_user_redirect_event;

[[nodiscard]] SessionEventHandler run_invalid_arguments_notice_event;

[[nodiscard]] SessionEventHandler run_invalid_speed_notice_event;

[[nodiscard]] SessionEventHandler run_whois_invalid_arguments_event;

} // namespace kestrum
