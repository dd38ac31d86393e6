#pragma once

// The channel administration events: ChannelDrop (message 10207: channel and reason),
// ChannelClear (message 820: the same shape) and ChannelCreate (message 8114: the whole
// payload is the name). Each carries its client frame (drop and clear
// without a decoded message when the frame was malformed) and answers a list of frames,
// empty when all went well; error texts go through channel_command_reply.hpp (left out
// while the ERROR user mode is off and there is no route). The requester is one the
// executor has admitted at its row's level (dispatch/level_gate.hpp), before anything
// about the channel.
//
// Drop and clear: the requester's snapshot (gone: RuntimeFailure); no channel word "wrong
// number of arguments"; a channel or reason that does not decode strictly: empty. The
// job (a failed job: RuntimeFailure, no answer): no such channel "no such channel", a
// refusal "permission denied". A drop delivers the members' 401 and 407 notices and
// tells the operators CHANNEL_DROP_WALLOP; a clear's job delivers its notices and tells
// the operators CHANNEL_CLEAR_WALLOP itself.
//
// Create: a name (decoded leniently) that is not 1
// to 32 bytes or holds NUL, LF or CR "Invalid arguments" without running the job; the
// registration job with the prependChannelHash setting and no channel-count check: a
// failed job "Invalid arguments"; created: the operators get CHANNEL_CREATED_WALLOP; an
// existing channel: nothing; too many channels "Too many channels".
//
// A drop or a clear that took effect is then relayed to the linked servers as the user
// typed it (channel_command_relay.hpp); a create is not relayed.

#include "runtime/session_event_handler.hpp"

namespace kestrum {

[[nodiscard]] SessionEventHandler run_channel_drop_event;
[[nodiscard]] SessionEventHandler run_channel_clear_event;
[[nodiscard]] SessionEventHandler run_channel_create_event;

} // namespace kestrum
