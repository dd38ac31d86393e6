#pragma once

// The last traffic a session saw, kept for its end-of-session diagnostic line. A type
// counts only while its instant is set. Owned by the session task; not thread-safe.

#include <chrono>
#include <cstdint>
#include <optional>

namespace kestrum {

struct TrafficMarks {
  using Instant = std::chrono::steady_clock::time_point;

  std::uint16_t last_received_type = 0;
  std::optional<Instant> last_received_at;
  std::uint16_t last_sent_type = 0;
  std::optional<Instant> last_sent_at;
  std::optional<std::uint64_t> last_sent_payload_bytes;
  std::optional<Instant> last_pong_at; // only moves forward
};

} // namespace kestrum
