#pragma once

// Frames for a session other than the one whose request is being answered (a status
// report, an inventory push, a holder notice) go to that session's outbox under its byte
// budget, never waiting: the outbox either takes them or refuses them, and a refused
// delivery is the caller's to log. One message costs what the outbox estimates for it
// (64 bytes plus each encoded frame's length, header included, plus 32).
//
// Called under the registry lock; the outbox is thread-safe.

#include <optional>
#include <span>

#include "protocol/frames/frame.hpp"
#include "registry/session_outbox.hpp"
#include "vwb/registry/registry_state.hpp"

namespace kestrum {

// Queues `frames` as one message. True when queued, and when there is no outlet; false
// when a frame cannot be encoded or the outbox refused the message.
[[nodiscard]] bool send_frames_to_session(const std::optional<BudgetedSender>& outlet,
                                          std::span<const protocol::Frame> frames);

// The same for one frame to the record's outlet.
[[nodiscard]] bool send_frame_to_entry(const protocol::Frame& frame,
                                       const VwbSessionRecord& record);

} // namespace kestrum
