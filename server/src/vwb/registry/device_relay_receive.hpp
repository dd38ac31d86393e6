#pragma once

// A linked server's relay of device messages to the devices logged in here, and the
// answers coming back for devices logged in there.
//
// 8046 "pc" hands one client message (9342 placement notice, 9362 provide notice) to a
// local session and remembers the relay under its key; "drop" forgets it when the same
// link asks. "data" and "get" reach this server's own storage, and only through a relay
// whose target is the server's own storage session:
//   data  chunks continue the write exactly (offset = bytes written so far, never past
//         the notice's byte count; otherwise the write is abandoned and the relay ends);
//         the completing chunk is answered "<key> 9344 <key> <root>", the root being what
//         the written bytes hash to
//   get   reads a range of the content the relayed provide notice named, answered as
//         "<key> 9365 <key> <offset> <total> <bytes>" pieces within the link's payload;
//         the relay stays for more reads
// Storage failures are logged "KESTRUM_VWB_BACKUP_SERVER_STORAGE stage=relay-write" or
// "stage=relay-read" and end the relay. 8047 "gone" ends the placement or provide ticket
// held behind that link, "9344" confirms such a placement, "9365" goes to the session that
// asked for the provide (the ticket stays).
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
