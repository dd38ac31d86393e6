#pragma once

// A peer's initial sync as the inbound sink applies it in one step
// (LinkInboundSink::apply_sync_snapshot_with_preview): its online users, the servers
// behind it, its registered users and bans, and its channels.

#include <string>
#include <vector>

#include "channels/records/linked_channel_state.hpp"
#include "delivery/directory/user_directory.hpp"
#include "links/sync/remote_user_admission.hpp"
#include "persistence/links/link_sync_dump.hpp"

namespace kestrum {

struct SyncSnapshot {
  // The peer's online users in the order received; each entry's link id is set to the
  // syncing link's when applied, its link slot is the user's home server.
  std::vector<RemoteUserRecord> users{};
  // The servers the peer reaches, recorded through the syncing link.
  std::vector<LinkRoute> routes{};
  // Registered users and bans; `users_complete` clear for a section the peer may have
  // cut at its row limit, so that it marks no local account absent.
  LinkSyncDump dump{};
  // Channel definitions and grants; the memberships come from `memberships`, and the
  // users the sync takes over from other links are named by the directory.
  LinkedChannelSnapshot channels{};
  std::vector<LinkedChannelMembership> memberships{};
};

// What applying a snapshot came to: the nicks of users left out because a local session
// holds the nick (the local session keeps it).
struct SyncApplied {
  std::vector<std::string> skipped{};
  // The channels that existed here whose settings or lists the sync changed (display
  // names): the other links are told of them.
  std::vector<std::string> resettled_channels{};

  friend bool operator==(const SyncApplied&, const SyncApplied&) = default;
};

} // namespace kestrum
