#pragma once

// Wallops (627) and announcements (628) that operators on a linked server sent, relayed
// to us as "sender text" in the link's encoding, delivered to the local recipients:
// wallops to the operators who take them (SessionRegistry::wallop_recipients),
// announcements to everyone who has not turned them off (announcement_recipients). The
// line is recorded in the operation log as the console shows it, whether or not anyone
// gets it. Each recipient gets "sender text" written strictly in its encoding, the text
// cut on a character boundary to the maximum payload (broadcast_frame).
//
// Lines, each "OPENNAP_LINKED_PRIVILEGED_COMMAND_DEGRADED" with the message type and
// never a name or a text: error_id=text-decoding (the payload is not text in the link's
// encoding; nothing delivered), and per skipped recipient error_id=sender-encoding,
// text-encoding, payload-too-large or frame-encoding; a recipient whose outbox refused
// the frame gives the counters (attempted, enqueued, stale, queue_full, closed).
//
// linked_privileged_command answers true when the command was delivered here; false
// for a payload that is no text or has no space, and for any other message type (the
// cloak change of a linked user, 652, is carried out elsewhere). Never waits; nothing is
// relayed further or answered to the link. Thread-safe.

#include <cstdint>

#include "protocol/frames/frame.hpp"

namespace kestrum {

struct SessionRuntime;

[[nodiscard]] bool linked_privileged_command(const SessionRuntime& runtime,
                                             const protocol::Frame& frame, bool link_utf8);

} // namespace kestrum
