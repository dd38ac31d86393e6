#pragma once

// ServiceMessagePort: where a private message to a service pseudo-user goes. A 205 whose
// target names OperServ, NickServ, ChanServ or MsgServ (service_pseudo_user_named,
// texts/notice_frames.hpp) is a command to that service, never a message to a user: the
// private message's operation (run_private_message_event, messaging_events.hpp) tells it
// apart and hands it here. The services answer floors above delivery/:
// service_users/service_intake.hpp implements the port, and the service start installs
// it as the runtime's `service_messages` (runtime/session_runtime.hpp). Thread-safe.

#include <boost/asio/awaitable.hpp>

#include "runtime/event_completion.hpp"
#include "runtime/handler_slot.hpp"
#include "runtime/session_event.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

struct SessionRuntime;

class ServiceMessagePort {
public:
  virtual ~ServiceMessagePort() = default;

  // Runs the command that `event` (a private message whose 205 frame names `service`)
  // carries and answers the event once. The event is moved into the coroutine before
  // the call returns; the awaitable refers to `runtime`, `slot` and this port, to be
  // awaited at once.
  [[nodiscard]] virtual boost::asio::awaitable<EventCompletion>
  answer(const SessionRuntime& runtime, HandlerSlotScope* slot, SessionEvent&& event,
         ServicePseudoUser service) const = 0;
};

} // namespace kestrum
