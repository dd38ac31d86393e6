// The synchronization commit: frames announcing topology changes (8004, 8011, 8027)
// prepared for syncing sessions as pending entries, later preparations merged into
// them, and the commit that ends a sync. After the commit a link sees, in this order:
// the pending entries its events name, in event order; every frame held since its
// handshake began; whatever is sent afterwards.

#include <algorithm>
#include <cassert>

#include "links/registry/link_dialect_frames.hpp"
#include "links/registry/link_registry.hpp"

namespace kestrum {
namespace {

bool names_event(const PendingTopologyEntry& entry, const SyncCommitEvent& event) {
  return entry.origin_id == event.origin_id && entry.inner.message_type == event.inner_type &&
         entry.inner.payload.view() == event.inner_payload;
}

} // namespace

std::optional<PendingTopologyPreparation>
LinkRegistry::prepare_pending_topology(std::span<const std::string> names,
                                       std::span<const PendingTopologyItem> items) const {
  PendingTopologyPreparation preparation;
  for (const std::string& name : names) {
    const LinkSession* target = session(name);
    if (target == nullptr || target->state != LinkSessionState::Syncing || !target->outbox) {
      continue;
    }
    std::vector<PendingTopologyEntry> entries;
    for (const PendingTopologyItem& item : items) {
      if (!is_topology_type(item.frame.message_type)) {
        return std::nullopt;
      }
      auto converted = prepare_link_frames_for_dialect(std::span(&item.frame, 1), target->dialect);
      if (!converted || converted->size() != 1) {
        return std::nullopt;
      }
      auto wire = envelope(item.origin_id, converted->front());
      if (!wire) {
        return std::nullopt;
      }
      const auto same_id = std::ranges::find(entries, item.entry_id, &PendingTopologyEntry::entry_id);
      if (same_id != entries.end()) {
        same_id->origin_id = item.origin_id;
        same_id->inner = std::move(converted->front());
        same_id->wire = std::move(*wire);
        continue;
      }
      // A later merge keeps the queue end of an entry the session already holds.
      const bool held = std::ranges::find(target->pending, item.entry_id,
                                          &PendingTopologyEntry::entry_id) != target->pending.end();
      entries.push_back(PendingTopologyEntry{item.entry_id, item.origin_id,
                                             std::move(converted->front()), std::move(*wire),
                                             held ? nullptr : target->outbox});
    }
    preparation.targets.push_back({name, std::move(entries), target->generation});
  }
  return preparation;
}

bool LinkRegistry::merge_pending_topology(PendingTopologyPreparation preparation) {
  for (const auto& target : preparation.targets) {
    const LinkSession* found = session(target.server_name);
    if (found == nullptr || found->generation != target.generation ||
        found->state != LinkSessionState::Syncing) {
      return false;
    }
  }
  for (auto& target : preparation.targets) {
    LinkSession& found = sessions_.find(target.server_name)->second;
    for (PendingTopologyEntry& entry : target.entries) {
      const auto held = std::ranges::find(found.pending, entry.entry_id,
                                          &PendingTopologyEntry::entry_id);
      if (held != found.pending.end()) {
        held->origin_id = entry.origin_id;
        held->inner = std::move(entry.inner);
        held->wire = std::move(entry.wire);
        continue;
      }
      if (!entry.queue) {
        // "new pending topology entry owns a sender": the entry was prepared against a
        // held entry that has since gone (its session was closed and reopened); the
        // generation check above makes this unreachable.
        assert(false && "new pending topology entry owns a sender");
        continue;
      }
      found.pending.push_back(std::move(entry));
    }
  }
  return true;
}

std::optional<std::vector<std::uint64_t>> commit_synchronization(LinkRegistryGuard guard,
                                                                 SyncCommitRequest request) {
  LinkRegistry& registry = *guard;
  if (request.guard_token != guard.token()) {
    return std::nullopt;
  }
  // Everything the commit relies on is checked before anything changes, so a request
  // that does not fit the registry changes nothing (the receive side built it under
  // this very hold, so none of these can fail for a correct caller).
  const auto committing = registry.sessions_.find(request.server_name);
  if (committing == registry.sessions_.end()) {
    assert(false && "prepared synchronized link session");
    return std::nullopt;
  }
  for (const PreparedDisconnect& displaced : request.displaced) {
    if (!registry.sessions_.contains(displaced.server_name)) {
      assert(false && "prepared displaced link session");
      return std::nullopt;
    }
  }
  std::vector<PendingTopologyEntry> taken;
  if (std::ranges::none_of(request.displaced, [&](const PreparedDisconnect& displaced) {
        return displaced.server_name == request.server_name;
      })) {
    taken = committing->second.pending;
  }
  std::vector<bool> used(taken.size(), false);
  std::vector<std::size_t> dispatch;
  for (const SyncCommitEvent& event : request.events) {
    std::size_t i = 0;
    while (i < taken.size() && (used[i] || !names_event(taken[i], event))) {
      ++i;
    }
    if (i == taken.size()) {
      assert(false && "prepared pending topology event");
      return std::nullopt;
    }
    used[i] = true;
    dispatch.push_back(i);
  }

  ++registry.changes_;
  registry.topology_ = std::move(request.topology);
  for (const std::string& name : request.released_reservations) {
    registry.reservations_.erase(name);
  }
  std::vector<std::uint64_t> generations;
  for (const PreparedDisconnect& displaced : request.displaced) {
    LinkSession& found = registry.sessions_.find(displaced.server_name)->second;
    registry.close_session(found);
    generations.push_back(displaced.generation);
  }
  LinkSession& session = committing->second;
  session.pending.clear();
  for (const std::size_t index : dispatch) {
    PendingTopologyEntry& entry = taken[index];
    if (entry.queue) {
      (void)entry.queue->push(std::move(entry.wire), request.flag);
    }
  }
  std::deque<HeldLinkFrame> held = std::move(session.held);
  session.held.clear();
  session.state = LinkSessionState::Synchronized;
  session.synchronized_at = std::chrono::steady_clock::now();
  if (session.publish) {
    session.publish(LinkSessionState::Synchronized);
  }
  if (session.outbox) {
    std::vector<LinkOutboxItem> items;
    items.reserve(held.size());
    for (HeldLinkFrame& frame : held) {
      items.push_back(LinkOutboxItem{std::move(frame.frame), request.flag, nullptr});
    }
    session.outbox->push_held(std::move(items));
  }
  return generations;
}

} // namespace kestrum
