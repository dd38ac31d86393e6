#pragma once

// A linked server's relay of device messages to the devices logged in here, and the
// answers coming back for devices logged in there.
//
// 8046 "pc" hands one client message (9342 placement notice, 9362 provide notice) to a
// local session and remembers the relay under its key; "drop" forgets it when the same
// link asks. "data" and "get" reach this server's own storage, which only a relay whose
// target is the server's own storage session may use; while none is installed they are
// answered "gone". 8047 "gone" ends the placement held behind that link, "9344" confirms
// such a placement, "9365" goes to the session that asked for the provide.
//
// Every refusal towards the link is "<key> gone"; nothing is ever answered to a message
// from another link than the relay's own. Called under the registry lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/link/link_record.hpp"
#include "vwb/records/backup_key_columns.hpp"
#include "vwb/registry/registry_state.hpp"

namespace kestrum {

// Sends "<key> gone" (8047) to `link`; nothing without an outbox.
void send_vwb_gone_notice(VwbLinkOutbox* outbox, std::int32_t link, const BackupKey16& key);

void handle_vwb_relay_request(VwbRegistryTables& state, const VwbRegistryContext& call,
                              std::int32_t link, const vwb_link::RelayRequest& request);

void handle_vwb_relay_answer(VwbRegistryTables& state, const VwbRegistryContext& call,
                             std::int32_t link, const vwb_link::RelayAnswer& answer);

} // namespace kestrum
