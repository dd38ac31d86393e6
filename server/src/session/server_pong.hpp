#pragma once

// The client's answer to the server's keepalive ping and to a liveness probe: a 752
// whose user word is "server" in any ASCII letter case.
//
//   server pong = "server" [ SP rest ]   ; a 752; the word compared ignoring ASCII case
//
// A consumed pong records its time in the session's traffic marks and asks the registry
// to set the entry's pong flag (through `mark_entry_pong`, empty while the session has
// no registry link; a poisoned registry leaves the entry unchanged). When the payload is
// exactly the six letters, the session's pending liveness probes are completed too; a
// longer payload only counts as a keepalive answer. Every other 751/752 is left to the
// user ping handler. Runs on the session task.

#include <functional>

#include "protocol/frames/frame.hpp"
#include "session/session_frame_writer.hpp"

namespace kestrum {

// True when the frame was the server's pong and is fully handled (no reply is sent).
[[nodiscard]] bool handle_server_pong(SessionOutput& output, const protocol::Frame& frame,
                                      const std::function<void()>& mark_entry_pong);

} // namespace kestrum
