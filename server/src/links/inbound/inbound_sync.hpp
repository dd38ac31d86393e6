#pragma once

// What the receive loop collects of a peer's initial sync until its closing 214: the
// position in the sync's sections and each section's records. Nothing of it reaches
// local state before the sync completes; it goes with the link when the link ends first.
//
// Sections, in the order a peer must send them (`phase` only grows): 0 publications and
// aliases, 1 bans, 2 registered accounts, 3 user states, 4 channels (definitions, then
// each channel's members, then its operators and voices).
//
// The checks made once per frame of the sync look names up in sets of folded keys kept
// beside the records, never scan what came before, so a large sync stays near linear.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "links/frames/link_ban_row.hpp"
#include "links/frames/link_channel_definition.hpp"
#include "links/frames/link_user_record.hpp"
#include "links/frames/registered_account_row.hpp"
#include "links/inbound/linked_user_records.hpp"
#include "links/inbound/server_topology_messages.hpp"
#include "links/registry/link_registry.hpp"
#include "links/sync/link_sync_predicates.hpp"

namespace kestrum {

inline constexpr std::uint8_t kSyncPhaseBans = 1;
inline constexpr std::uint8_t kSyncPhaseRegistered = 2;
inline constexpr std::uint8_t kSyncPhaseUserStates = 3;
inline constexpr std::uint8_t kSyncPhaseChannels = 4;

// A directly received user state or channel definition (by nick, by channel name),
// enveloped for the other links: sent once the sync is applied.
struct PendingSyncRelay {
  std::string name;
  std::vector<LinkDelivery> deliveries;
};

// A channel of the sync: whether its definition is moderated, and its members as
// received and Unicode-lower-cased.
struct SyncChannelMembers {
  bool moderated = false;
  std::vector<std::string> nicks;
  std::set<std::string, std::less<>> lowered;
};

struct InboundSync {
  InboundSync(std::int32_t peer_id, std::int32_t local_id, std::string peer_host)
      : publications(peer_id, local_id, std::move(peer_host)) {}

  // Moves to a later section; publications end with the first.
  void advance(std::uint8_t to) noexcept {
    phase = to;
    publications.close();
  }

  // Fixed at link start: the peer dialled this server; the registered-account sync was on.
  bool inbound = false;
  bool sync_registered = false;

  std::uint8_t phase = 0;
  SyncPublications publications;
  std::optional<std::vector<LinkBanRow>> ban_rows;                  // once the section is taken
  std::optional<std::vector<RegisteredAccountRow>> registered_rows; // the same
  std::vector<LinkUserRecord> user_records;
  // Of the records: (server handle, lower-cased nick), and the lower-cased nicks that
  // came at level Leech or User.
  std::set<std::pair<std::int32_t, std::string>, std::less<>> user_keys;
  std::set<std::string, std::less<>> low_level_nicks;
  std::vector<LinkedPointBalance> point_balances;
  std::vector<PendingSyncRelay> user_relays;
  std::vector<LinkChannelDefinition> channels; // the first of each channel key
  std::map<std::string, SyncChannelMembers, std::less<>> channel_members; // by key
  // The operator and voice pairs of moderated channels, both names as received; once
  // the sync is applied they go on to the other links too (synced_channel_grant.hpp).
  std::vector<ChannelMemberPair> channel_operators;
  std::vector<ChannelMemberPair> channel_voices;
  // The keys of those pairs (channel_member_key), so that checking a pair against a
  // large moderated channel's list is one look-up, not a scan per pair.
  std::set<ChannelMemberKey> operator_keys;
  std::set<ChannelMemberKey> voice_keys;
  std::vector<PendingSyncRelay> channel_relays;
  // The members (400) the peer passed on from its sync, by nick: they go out after the
  // users and channels they name, or the servers beyond would drop them.
  std::vector<PendingSyncRelay> member_relays;
};

} // namespace kestrum
