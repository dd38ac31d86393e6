#pragma once

// The extension frames that follow a relayed transfer or direct-browse message: when
// both the receiver and the subject (the user the message is from) take part in the hash
// companion frames and share capability 9400, a 9204 with the relayed payload and the
// common codes, and when the receiver keeps a fingerprint cell and the subject has
// declared a fingerprint, a 9206 with the relayed payload and that fingerprint. Nothing
// otherwise.
//
// Reads the subject's fingerprint under its cell's lock, once. Thread-safe.

#include <string_view>
#include <vector>

#include "protocol/frames/frame.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

[[nodiscard]] std::vector<protocol::Frame> xkp_companion_frames(const SessionRecord& receiver,
                                                                const SessionRecord& subject,
                                                                std::string_view payload);

} // namespace kestrum
