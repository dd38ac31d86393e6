/*
 * Ages out and withdraws pending placements, relays and provide tickets. Where a linked server has
 * to hear of a removal, a notice is queued in the tables before the entry is erased; nothing is
 * sent from here. The session record's starting values are also taken from the login identity
 * here.
 */
#include "vwb/registry/registry_state.hpp"

#include <limits>

#include "registry/session_record.hpp"

namespace kestrum {

namespace {

constexpr std::int64_t kPendingLifetime = 1800;

// An entry made at 1000 expires at 2800, that second included. A creation time too near the
// maximum gets the maximum as its due time instead of overflowing.
bool expired(std::int64_t created_at, std::int64_t now) noexcept {
  const std::int64_t due = created_at > std::numeric_limits<std::int64_t>::max() - kPendingLifetime
                               ? std::numeric_limits<std::int64_t>::max()
                               : created_at + kPendingLifetime;
  return due <= now;
}

void queue_withdrawn(VwbRegistryTables& state, const BackupKey16& key,
                     const VwbPendingPlacement& placement) {
  // An offer not yet accepted, or one held by a local session, goes without a notice.
  if (placement.state == 1 && placement.holder.kind == VwbHolderKind::LinkedDevice) {
    state.withdrawn_placements.push_back(VwbLinkNotice{key, placement.holder.link});
  }
}

} // namespace

VwbSessionRecord VwbSessionRecord::from_identity(const VwbSessionIdentity& identity) {
  VwbSessionRecord record;
  record.user_key = nick_key(identity.username);
  record.username = identity.username;
  record.generation = identity.session.generation;
  record.outlet = identity.outbox;
  record.payload_budget = identity.payload_limit;
  record.address = identity.address;
  record.flag = identity.flag;
  return record;
}

void evict_stale_placements(VwbRegistryTables& state, std::int64_t now) {
  for (auto it = state.placements.begin(); it != state.placements.end();) {
    if (expired(it->second.created_at, now)) {
      // The notice copies the key and link out of the entry, so it must be queued before the
      // erase.
      queue_withdrawn(state, it->first, it->second);
      it = state.placements.erase(it);
    } else {
      ++it;
    }
  }
}

void evict_stale_entries(VwbRegistryTables& state, std::int64_t now) {
  evict_stale_placements(state, now);
  // Relays that expect no fragment write stay, whatever their age.
  std::erase_if(state.relays, [now](const auto& entry) {
    return entry.second.relayed && expired(entry.second.created_at, now);
  });
  drop_tickets(state, [now](const VwbProvideTicket& ticket) {
    return ticket.state == 0 && expired(ticket.issued_at, now);
  });
}

void release_session_tickets(VwbRegistryTables& state, const SessionHandle& session) {
  drop_tickets(state, [&session](const VwbProvideTicket& ticket) {
    // For a provider behind a link the `provider` handle names no session, so it is not compared.
    return ticket.requester == session || (!ticket.behind_link && ticket.provider == session);
  });
}

void withdraw_placement(VwbRegistryTables& state, const BackupKey16& key) {
  const auto found = state.placements.find(key);
  if (found == state.placements.end()) {
    return;
  }
  queue_withdrawn(state, found->first, found->second);
  state.placements.erase(found);
}

} // namespace kestrum
