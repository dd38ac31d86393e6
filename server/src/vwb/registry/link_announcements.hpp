#pragma once

// The devices this server tells its linked servers about (8045): one per (owner, PC) of
// the bound sessions on a PC, named by the newest such session, or by the device index's
// session with flag 1 (it serves storage). "pc in" carries the session's address (IPv4,
// data port and shared value from the address source; 0, 0 and "-" without one), a new
// device (or every device, in full mode) its share roots too ("roots" messages cut by
// the link payload); a device gone from the set gets "pc out".
//
//   incremental (full false): only what changed since the last announcement (another
//       session, another flag, or the attention mark), sent to every link as one batch;
//       nothing is read while no link is up.
//   full: every device, returned to the caller (a new link), the table updated alike.
//
// A failing owner read ends the call: "KESTRUM_VWB_BACKUP_DEGRADED stage=link-announce
// message_type=8045 error_id=sqlite error=<text>"; what was collected is returned, not
// sent. A failing share roots read leaves that device's roots out ("stage=link-roots
// error_id=directory error=<text>"). Under the registry lock; reads only.

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/frames/frame.hpp"
#include "vwb/link/link_announcement.hpp"
#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/registry/registry_state.hpp"

namespace kestrum {

[[nodiscard]] std::vector<protocol::Frame>
vwb_link_announcements(VwbRegistryTables& state, const VwbRegistryContext& call, bool full);

// The roots that the session serving (owner, PC) now shares, sent to every linked server
// as one batch of "roots" messages under the identity the device was last announced
// with. Nothing while no link is up, for no roots, or for a device not announced.
void vwb_announce_device_roots(const VwbRegistryTables& state, const VwbRegistryContext& call,
                               std::int64_t owner_id, const BackupKey16& pc_id,
                               std::span<const BackupKey32> roots);

// The frames a new link gets: this server's devices in full, then the devices learnt
// from other links (their "pc in" and roots), each in the name of the server that
// announced it. None while the feature is off or the registry is not open.
[[nodiscard]] std::vector<VwbLinkAnnouncement> vwb_announce_to_link(VwbRegistryTables& state,
                                                                    const VwbRegistryContext& call);

} // namespace kestrum
