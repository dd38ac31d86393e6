#include "vwb/registry/link_notices.hpp"

#include <string>
#include <utility>
#include <vector>

#include "vwb/registry/storage/relay_writes.hpp"

namespace kestrum {

namespace {

constexpr std::uint16_t kLinkDropNotice = 8046;

void send_drop_notices(VwbLinkOutbox* outbox, std::vector<VwbLinkNotice> notices) {
  if (outbox == nullptr) {
    return;
  }
  for (const VwbLinkNotice& notice : notices) {
    std::string payload = hex_encode(key_bytes(notice.key));
    payload.append(" drop");
    outbox->send_one(
        link_route(notice.link),
        protocol::Frame{kLinkDropNotice, protocol::SharedBytes::freeze(std::move(payload))});
  }
}

} // namespace

void flush_link_outbox(VwbRegistryTables& state, const VwbRegistryContext& call) {
  drop_stale_relay_writes(state);
  send_drop_notices(call.link_outbox.get(), std::exchange(state.withdrawn_placements, {}));
  send_drop_notices(call.link_outbox.get(), std::exchange(state.ticket_notices, {}));
}

void publish_vwb_records(const VwbRegistryContext& call, std::span<const RecordChange> changes) {
  (void)call;
  (void)changes;
}

} // namespace kestrum
