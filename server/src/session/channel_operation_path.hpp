#pragma once

// The channel operations path: the frames of a logged-in session that act on one
// channel for the user are offered here before the message handler chain. Recognised by
// the type alone (the runtime's decoder, named below, takes its type whether it parses
// the payload or finds it malformed):
//
//   type          runtime decoder         event kind
//   823           decode_channel_level    54 ChannelLevel
//   410           decode_topic            56 ChannelTopic
//   826           decode_channel_limit    55 ChannelLimit
//   829           decode_kick             53 ChannelKick
//   430, 10210    decode_channel_invite   51 ChannelInvite
//   432           none                    52 ForgetInvitation (carries nothing)
//
// Every other event carries the client frame (a shared copy), also when its decoder
// answered malformed: the runtime decodes it again and answers the malformed request.
// The session hands the event over and writes the answer's frames in order; while the
// event waits for room in the runtime's queue and for its answer, a change of the
// shutdown watch that does not stop the server keeps it waiting (session_waits.hpp).
// Pure and thread-safe.

#include <optional>

#include "protocol/frame.hpp"
#include "runtime/session_event.hpp"

namespace kestrum {

// The event of the table above; none for every other type (the frame goes on to the
// message handlers untouched).
[[nodiscard]] std::optional<SessionEvent> channel_operation_event_of(const protocol::Frame& frame);

} // namespace kestrum
