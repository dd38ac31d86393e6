#pragma once

// An Elite's (or the Console's) private message sent in the server's name: the target,
// here or behind a link, gets a 205 "Server <text>".
//
// The request is the private-message layout "<target> <text>", from a requester the
// executor has admitted at its row's level (dispatch/level_gate.hpp). Replies to the
// requester, in its encoding: "permission denied" for a target of Moderator level or
// above, "Invalid arguments" without both fields, the offline reply for a target that is
// nowhere (or whose terminal went while it was sent). Each is a notice on `route` when
// the request came by one (the channel it was typed in), else a 404, and nothing
// without a route while the requester has error notices off. Dropped without a
// reply: a text with no character above a space, a text longer in the requester's
// encoding than the private message limit, a text that keeps nothing above a space once
// cut to the target's room (the maximum payload less "Server "); a cut falls on a
// character boundary of the target's encoding and keeps leading spaces. A frame that
// does not fit writes "OPENNAP_ANONYMOUS_PRIVATE_MESSAGE_FAILED error_id=payload-too-large".
//
// None: the requester's session is gone or the target's registry cannot be read
// (nothing to send back); otherwise the frames for the requester (possibly none).
// Thread-safe; the runtime outlives the awaited call.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "registry/session_handle.hpp"
#include "runtime/session_event_handler.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

struct SessionRuntime;

[[nodiscard]] boost::asio::awaitable<std::optional<SessionReplyBlocks>>
send_anonymous_private_message(const SessionRuntime& runtime, SessionHandle requester,
                               std::string payload, std::optional<NoticeTarget> route, bool utf8);

// AnonymousPrivateMessage: the frame's payload through
// send_anonymous_private_message, with the route of its frame note; its frames the reply.
[[nodiscard]] SessionEventHandler run_anonymous_private_message_event;

} // namespace kestrum
