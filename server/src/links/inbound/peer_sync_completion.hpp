#pragma once

// complete_peer_sync: applies what the receive loop collected of a peer's initial sync,
// when the peer's own closing 214 arrives, whole or not at all. In this order, under
// the desk's link change lock:
//
//   1. ban screening: each user of level Leech or User is looked up in the bans (the
//      sync's own ban section when it carried one, else the stored bans), in one job on
//      the blocking-work pool. A banned user is left out of everything the sync applies
//      (users, channel members, grants, relays, point balances) and announced to the
//      network once the sync is applied (announce_remote_ban: 8014, then 8021). A failed
//      lookup writes "KESTRUM_SERVER_LINK_DEGRADED initial-remote-ban-lookup" and keeps
//      the users;
//   2. the sync as one SyncSnapshot: the users, the routes of the peer and of every
//      server it published, the dump (the ban rows it sent, replacing the stored ones,
//      IPv6 bans kept unless the peer is a Kestrum server; the registered rows of a peer
//      of another dialect, mirrored, as incomplete from 4100 rows on, since a sender may
//      cut its section there and an account it left out must not be marked absent), and
//      the channels with their members and grants;
//   3. the sink's collision preview (preview_user_collisions) and the previewed apply
//      (apply_sync_snapshot_with_preview) on the
//      pool; a stale preview hands the snapshot back and both are taken again after a
//      yield, at most kLinkedStateAttempts times. A sink failure writes
//      "KESTRUM_SERVER_LINK_SYNC_DEGRADED error_id=initial-sync-commit-<label>"; a
//      deadline already passed, a failure or too many stale previews end the link with
//      nothing applied;
//   4. the publications: the peer's alias, each published server in the publication
//      table and the topology (link event 3 and the operators' notice), then the
//      session committed synchronized (its held frames go out); once committed, the
//      aliases of the peer and of the servers it published go to the stored link list
//      (LinkedServerRepository::write_alias, on the pool);
//   5. the ban announcements, the relays of what the peer sent directly (a user state
//      while its user is still behind the link, a channel definition while the link
//      still defines the channel), the point balances (deliver_linked_point_balance),
//      and a Kestrum peer's registered rows to the registered merge (merged, never
//      mirrored).
//
// Without an inbound sink there is nothing local to apply: only step 4 runs. False when
// the link must end (close code 4). The loop reads nothing while it runs.
//
// Parameters by value: the completion runs inside the loop's task.

#include <boost/asio/awaitable.hpp>

#include "links/frames/link_frame_io.hpp"
#include "links/inbound/inbound_message.hpp"
#include "links/inbound/inbound_sync.hpp"

namespace kestrum {

// A registered section of this many rows or more may have been cut by its sender.
inline constexpr std::size_t kSyncRegisteredCutRows = 4100;

[[nodiscard]] boost::asio::awaitable<bool> complete_peer_sync(InboundLinkContext link,
                                                              LinkDeadline deadline,
                                                              InboundSync sync);

} // namespace kestrum
