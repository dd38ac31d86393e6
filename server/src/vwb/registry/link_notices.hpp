#pragma once

// The end of every registry operation: the drop notices queued during it go to their
// links, one 8046 "<key> drop" per (key, link) pair, withdrawn placements first, then
// provide tickets; both queues are empty afterwards. Run under the registry lock.

#include <cstdint>
#include <span>

#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/records/record_change.hpp"
#include "vwb/registry/registry_state.hpp"

namespace kestrum {

// The route number of one link for VwbLinkOutbox::send_one: the link id's 32 bits.
[[nodiscard]] constexpr std::uint64_t link_route(std::int32_t link) noexcept {
  return static_cast<std::uint32_t>(link);
}

void flush_link_outbox(VwbRegistryTables& state, const VwbRegistryContext& call);

// Sends committed records to the linked servers. Record messages need the link record
// codec, which the link side does not have yet: until then nothing is sent.
void publish_vwb_records(const VwbRegistryContext& call, std::span<const RecordChange> changes);

} // namespace kestrum
