#pragma once

// The sending side of device relays: a message for a device that is logged in at a linked
// server goes to that server as link message 8046 (link_message_codec.hpp), on the link
// that announced the device:
//   "<key> pc <type> <fragment|holder> <user key> <owner key> <pc id> <payload>"
//       a client message (9342 placement notice, 9362 provide notice) for the device;
//   "<key> data <offset> <bytes>"
//       a piece of a fragment written into the linked server's own storage.
// The link side queues the frame and drops it silently when the link is closed. Called
// under the registry lock.

#include <cstdint>
#include <string>
#include <string_view>

#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/link/link_record.hpp"
#include "vwb/records/backup_key_columns.hpp"
#include "vwb/records/ledger_tallies.hpp"

namespace kestrum {

// The "pc" relay of one client message to the device (owner, PC) behind `link`.
void send_vwb_pc_relay(VwbLinkOutbox& outbox, std::int32_t link, const BackupKey16& key,
                       std::uint16_t message_type, vwb_link::RelayRole role,
                       const VwbOwnerIdentity& owner, const BackupKey16& pc_id, std::string payload);

// One piece of relayed data at `offset`; nothing is sent for an empty piece.
void send_vwb_data_relay(VwbLinkOutbox& outbox, std::int32_t link, const BackupKey16& key,
                         std::uint64_t offset, std::string_view data);

} // namespace kestrum
