#pragma once

// The backup messages that linked servers send (8042 to 8047), under the registry lock
// for the whole call; nothing happens while the feature is off or the registry is not
// open. The server's own storage participant takes its step first. A body that does not read is dropped with "KESTRUM_VWB_BACKUP_LINK_DISCARDED
// message_type=<type> error_id=malformed" and has no other effect (8044 aside). Every
// call ends with the link outbox flush.
//
//   8042, 8043  one record or deletion merged in one transaction (link_record_apply.hpp),
//       its committed changes published on. A device record saying offline for a device
//       connected here keeps the local row (its revision lifted and published) and counts
//       as no change. A new shared object makes the sessions here whose users share it
//       its holders (their held set too; a failing share roots read skips that session
//       with "stage=link-holders error_id=directory"); a fragment recorded on a device
//       served here starts its proofs unless some are due ("stage=link-clock
//       message_type=9350" when that cannot be read). The first applied ledger record of
//       a peer with owners sets the ledger flag. A change sends the status reports. Failures write
//       "KESTRUM_VWB_BACKUP_DEGRADED stage=link-apply (link-device for the owner lookup)
//       message_type=8042 error_id=sqlite error=<text>" and apply nothing.
//       A catalog comes as chunks, assembled per (link, owner, PC, revision) under a
//       random upload key: chunk 0 starts an upload, the next in sequence continues it,
//       another abandons it (its stored chunks deleted; the malformed line), the last one
//       joins them into the catalog ("error_id=incomplete-catalog" when they do not form
//       one). A chunk of an unknown owner is not stored. Failures write "stage=link-catalog".
//   8044  the end of a peer's dump: the status reports (a count that does not read is
//       discarded first).
//   8045  the linked device table: "pc in" adds or replaces the device (another link's
//       announcement moves it there and empties its roots; identical values change
//       nothing), "pc out" and "roots" only from the link that announced it. When the
//       set of serving devices behind links changed, the status reports.
//   8047 "gone"  the pending placements held behind that link under the key go.
//
// The result: whether the registry changed (a broadcast member then travels on).

#include <cstdint>
#include <set>

#include "protocol/frames/frame.hpp"
#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/link/link_record.hpp"
#include "vwb/records/vwb_connection.hpp"
#include "vwb/registry/registry_state.hpp"

namespace kestrum {

[[nodiscard]] bool handle_vwb_link_message(VwbRegistryTables& state, const VwbRegistryContext& call,
                                           std::int32_t link, const protocol::Frame& frame);

// One received record or tombstone; true when it changed a row.
[[nodiscard]] bool apply_vwb_link_record(VwbRegistryTables& state, const VwbRegistryContext& call,
                                         const VwbLinkRecord& record);

// Links lost: everything held for a server not in `connected` goes (its announced
// devices, the placements held behind it, which are withdrawn when accepted, the provide
// tickets it was to serve, the relays it asked for with the storage writes they fed, its
// catalog uploads with their stored chunks), and in one transaction
// the stored chunks are deleted and its devices recorded online are brought up to now
// and set offline ("stage=link-lost" when that fails; the memory clean-up stays); a change in the serving devices sends the status reports.
void handle_vwb_link_lost(VwbRegistryTables& state, const VwbRegistryContext& call,
                          const std::set<std::int32_t>& connected);

// The owners connected now: bound sessions here, and the known owners of devices behind
// links (a failing lookup writes "stage=link-online" and leaves those out).
[[nodiscard]] std::set<std::int64_t> vwb_connected_owner_ids(const VwbRegistryTables& state,
                                                             VwbConnection& connection);

} // namespace kestrum
