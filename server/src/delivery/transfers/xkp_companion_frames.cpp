#include "delivery/transfers/xkp_companion_frames.hpp"

#include <mutex>
#include <optional>

#include "extension/xkp_session_flags.hpp"
#include "protocol/extension/xkp_hash.hpp"

namespace kestrum {

namespace {

std::optional<protocol::XkpTransferState> xkp_transfer_state_of(const SessionRecord& record) {
  if (!record.xkp_hash_state) {
    return std::nullopt;
  }
  protocol::XkpTransferState state;
  state.capability_mask = record.xkp_hash_state->capability_mask;
  if (const auto& cell = record.xkp_hash_state->fingerprint) {
    state.has_fingerprint_cell = true;
    const std::lock_guard lock(cell->mutex);
    state.fingerprint = cell->fingerprint;
  }
  return state;
}

} // namespace

std::vector<protocol::Frame> xkp_companion_frames(const SessionRecord& receiver,
                                                  const SessionRecord& subject,
                                                  std::string_view payload) {
  if (!receiver.xkp_hash_state || !subject.xkp_hash_state) {
    return {};
  }
  return protocol::build_xkp_transfer_frames(xkp_transfer_state_of(receiver),
                                             xkp_transfer_state_of(subject), payload);
}

} // namespace kestrum
