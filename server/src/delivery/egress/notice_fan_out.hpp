#pragma once

// One text notice to many terminals: the text is encoded at most once per text encoding
// (CP932 first, then UTF-8) into one 404 frame, and that frame is queued to every
// terminal of the encoding, whatever the number of recipients.
//
// Delivery follows the plain outbox rules (session_outbox.hpp): each terminal's budget
// and queue are tried without waiting; a refusal drops the notice for that terminal and
// raises its close signal, so the session ends with Backpressure.
//
// Thread-safe; never waits.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

// How a delivery to many terminals went, per terminal.
struct DeliveryCounts {
  std::uint64_t attempted = 0;
  std::uint64_t queued = 0;
  std::uint64_t full = 0;   // the budget or the queue refused the frame
  std::uint64_t closed = 0; // the session's outbox is gone
  std::uint64_t frames_built = 0; // distinct frames encoded (one per encoding used)

  friend bool operator==(const DeliveryCounts&, const DeliveryCounts&) = default;
};

// Queues `text` (UTF-8; written lossily in each terminal's encoding, '?' for what CP932
// cannot hold) as one 404 frame under `max_payload` to each terminal. The frame error of
// an encoding that does not fit ends the call (counts so far dropped).
[[nodiscard]] std::expected<DeliveryCounts, protocol::FrameCodecError>
fan_out_notice(std::span<const SessionRecipient> terminals, std::string_view text,
               std::size_t max_payload);

} // namespace kestrum
