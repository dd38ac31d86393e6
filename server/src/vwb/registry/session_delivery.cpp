#include "vwb/registry/session_delivery.hpp"

#include <utility>

namespace kestrum {

bool send_frames_to_session(const std::optional<BudgetedSender>& outlet,
                            std::span<const protocol::Frame> frames) {
  if (!outlet) {
    return true;
  }
  OutboxMessage message;
  message.frames.reserve(frames.size());
  for (const protocol::Frame& frame : frames) {
    auto encoded = protocol::encode_frame(frame, protocol::kWireMaxPayload);
    if (!encoded) {
      return false;
    }
    message.frames.push_back(std::move(*encoded));
  }
  return try_send_within_byte_budget(*outlet, std::move(message)).status == OutboxSendStatus::Sent;
}

bool send_frame_to_entry(const protocol::Frame& frame, const VwbSessionRecord& record) {
  return send_frames_to_session(record.outlet, std::span<const protocol::Frame>(&frame, 1));
}

} // namespace kestrum
