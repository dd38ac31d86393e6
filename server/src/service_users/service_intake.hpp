#pragma once

// The service pseudo-users OperServ, NickServ, ChanServ and MsgServ: a private message
// (PrivateMessage) whose target names one of them (service_pseudo_user_named,
// texts/notice_frames.hpp) is a command to it, never a message to a user. The private
// message's operation (delivery/messages/messaging_events.hpp) tells it apart and hands it to the
// runtime's service port, which ServiceIntake implements here.
//
// handle_service_message reads the verb and dispatches:
//   OperServ  a channel verb or another verb of its table runs the client message it
//             stands for with the arguments as payload; "userlist" and "setvar" answer
//             nothing; "help" lists texts 472-500; anything else "Invalid command [verb]";
//             "whowas" whose arguments do not read as a nickname answers "wrong number
//             of arguments" and runs nothing;
//   ChanServ  its verb table likewise; "muzzle" and "unmuzzle" answer nothing; "help"
//             lists texts 501-524; anything else "Invalid command [verb]"; "point" is
//             the point gift (commands/point_transfer.hpp), answered by the transfer;
//   NickServ  "um"/"usermode" run the user-mode command, "ghost" the ghost command;
//             "help" lists texts 525-532; anything else "Invalid command [verb]";
//   MsgServ   while MsgServ is switched off every message answers "Offline!"; "help"
//             lists texts 461-471; "read", "readnew", "readnew2" list the requester's
//             messages (all; the unread ones; the unread ones from their senders);
//             "write", "delete", "clear" run the MsgServ operations
//             (delivery/msgserv/msgserv_operations.hpp); anything else MsgServ's own "Invalid
//             command [verb]".
// A command run for a verb is built exactly as the session builds it from a client
// frame of that type, carries the service's name as its frame note (so every answer is
// a private message from the service) and runs as a nested event in the sender's
// handler slot through the runtime's follow-up executor; nothing runs without one. A
// type the session would not hand to the runtime runs nothing.
// Answers are collected in order (the nested commands' answers first where they come
// first) and sent as the event's one reply when everything has finished. Help lines are
// one private message each, in key order; a line that cannot be framed is skipped.
// Always completes with Completed. Thread-safe as far as the event is owned.

#include <boost/asio/awaitable.hpp>

#include "delivery/messages/service_message_port.hpp"
#include "runtime/event_completion.hpp"
#include "runtime/handler_slot.hpp"
#include "runtime/session_event.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

struct SessionRuntime;

// `event` is the kind-69 event whose 205 frame names `service`.
[[nodiscard]] boost::asio::awaitable<EventCompletion>
handle_service_message(const SessionRuntime& runtime, HandlerSlotScope* slot, SessionEvent event,
                       ServicePseudoUser service);

// The service port of delivery/ (service_message_port.hpp): handle_service_message. The
// service start installs one as the runtime's `service_messages`.
class ServiceIntake final : public ServiceMessagePort {
public:
  [[nodiscard]] boost::asio::awaitable<EventCompletion>
  answer(const SessionRuntime& runtime, HandlerSlotScope* slot, SessionEvent&& event,
         ServicePseudoUser service) const override;
};

} // namespace kestrum
