#pragma once

// The text replies of the service pseudo-users: the MsgServ listing of a user's offline
// messages (all with their read state, the unread ones as MsgServ lines, or the unread
// ones delivered as private messages from their senders) and the ghost list row.
//
// Texts are rendered in the runtime's protocol language and written lossily for the
// receiver; names that must survive (a message's sender) are written strictly, and a
// message whose sender cannot be written gives no frame rather than another name. No
// operation fails the session: store and encoding failures give fewer frames and, where
// said, one diagnostic line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "delivery/msgserv/msgserv_store.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_handle.hpp"
#include "texts/notice_frames.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

struct SessionRuntime;

// How MsgServ lists messages: the words "read", "readnew" and "readnew2".
enum class MsgServListing : std::uint8_t {
  All = 0,       // every message, with its read state
  Unread = 1,    // unread messages as MsgServ lines
  Delivered = 2, // unread messages as private messages from their senders
};

// One frame per message of the session's user that could be built, newest first, each a
// sender notice with `target` (Delivered: a private message from the message's sender).
// Unread messages that gave a frame are then marked read in one call; the others stay as
// they were. Lines: "KESTRUM_MSGSERV_DEGRADED no-database" without a store, "... list" and
// "... mark-read" when the store fails (the frames are returned all the same after a
// failed mark). A session that is gone gives nothing.
[[nodiscard]] std::vector<protocol::SharedBytes>
msgserv_list_frames(const SessionRuntime& runtime, const SessionHandle& handle,
                    const NoticeTarget& target, MsgServListing listing, bool utf8);

// `message` as a private message from its sender: MSGSERV_DELIVERY_LINE with its date,
// time and body. None when the sender cannot be written strictly or the frame is too long.
[[nodiscard]] std::optional<protocol::SharedBytes>
msgserv_delivery_frame(ProtocolLanguage language, std::size_t max_payload,
                       const MsgServMessage& message, bool utf8);

// At login, when MsgServ is enabled and the runtime has a store: the unread messages of
// the session's user, each as msgserv_delivery_frame in the session's code page, queued
// to the session as one outgoing message within its byte budget. Only once that was
// queued are the messages that gave a frame marked read; a refused queue leaves them
// unread for the next login. Lines: "KESTRUM_MSGSERV_DEGRADED login-list" and
// "... login-mark-read". Never waits.
void deliver_unread_msgserv_at_login(const SessionRuntime& runtime, const SessionHandle& handle);

// False when deliver_unread_msgserv_at_login is known to find nothing without reading the
// store: MsgServ off, no store or registry, or a store that holds no unread message for
// anyone (MsgServStore::may_hold_unread). Never blocks: the login asks it on its loop to
// spare the pool round trip of the delivery.
[[nodiscard]] bool unread_msgserv_may_wait(const SessionRuntime& runtime) noexcept;

// One row of the ghost list: GHOST_LIST_ROW as a sender notice with a target; without one
// the user name, a space and the server name, strictly, as a 404. Empty when it cannot be
// built.
[[nodiscard]] std::vector<protocol::SharedBytes>
ghost_list_row_frames(ProtocolLanguage language, std::size_t max_payload,
                      std::string_view user_name, std::string_view server_name,
                      const std::optional<NoticeTarget>& target, bool utf8);

} // namespace kestrum
