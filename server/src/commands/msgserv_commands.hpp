#pragma once

// MsgServ requests by operation number: what a client asks with messages 10500 to 10504
// (the MsgServCommand event), and the listings MsgServ's "read" words share.
//
// run_msgserv_command dispatches a request by its MsgServKind:
//   10500 List           every stored message of the requester, with its read state;
//   10501 DeliverUnread  the unread ones, each as a private message from its sender;
//   10502 Send, 10503 Delete, 10504 Clear   msgserv_send, msgserv_delete, msgserv_clear
//                        (delivery/msgserv/msgserv_operations.hpp), the request's arguments as
//                        their argument text;
//   any other number     nothing.
// Listings answer as msgserv_listing below; every answer is a notice from MsgServ (the
// delivered messages excepted, which come from their senders). The answer is always a
// frame list, possibly empty.
//
// run_msgserv_command_event runs MsgServCommand: the event carries the client's frame, its type
// the operation number and its payload the argument text already read as UTF-8; the
// text is written back in the session's encoding (lossily) for the operation. While
// MsgServ is switched off the event answers "Offline!" from MsgServ and runs nothing, as
// MsgServ itself does. It sends the answer on the event's reply and completes with
// Completed; an event without a frame or a session answers an empty list.
//
// Thread-safe; the runtime must outlive each awaited call.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/service_user_messages.hpp"
#include "delivery/msgserv/msgserv_operations.hpp"
#include "delivery/msgserv/msgserv_relay.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_handle.hpp"
#include "runtime/session_event_handler.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

struct SessionRuntime;

// msgserv_list_frames run on the login authority's blocking pool (it reads and marks the
// store), or in place when the runtime has none. A failed pool run gives no frames.
[[nodiscard]] boost::asio::awaitable<std::vector<protocol::SharedBytes>>
msgserv_listing(const SessionRuntime& runtime, SessionHandle requester, NoticeTarget target,
                MsgServListing listing, bool utf8);

[[nodiscard]] boost::asio::awaitable<std::vector<protocol::SharedBytes>>
run_msgserv_command(const SessionRuntime& runtime, MsgServKind kind, MsgServRequest request);

[[nodiscard]] SessionEventHandler run_msgserv_command_event;

} // namespace kestrum
