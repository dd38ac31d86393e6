// A link's user snapshot laid over the network user directory (network_user_projection.hpp).

#include "delivery/directory/network_user_projection.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "registry/session_record.hpp"

namespace kestrum {
namespace {

// Drops from `tables` everything link `link_id` reported: its users (a nick still on a
// further slot promotes that entry), further entries, parked records, and the
// statistics and routes it wrote.
void forget_link(NetworkUserTables& tables, std::int64_t link_id) {
  std::erase_if(tables.stats, [&](const auto& entry) { return entry.second.link_id == link_id; });
  std::erase_if(tables.routes, [&](const auto& entry) { return entry.second.link_id == link_id; });
  // The link's own further entries go before its main entries below, so a promotion can never pick
  // a record of the link that is leaving. A key whose list runs empty is erased with it: the
  // promotion takes `front()` of any list it finds, which needs at least one element.
  for (auto further = tables.terminals.begin(); further != tables.terminals.end();) {
    std::erase_if(further->second,
                  [&](const NetworkUserView& entry) { return entry.link_id == link_id; });
    further = further->second.empty() ? tables.terminals.erase(further) : std::next(further);
  }
  for (auto parked = tables.parked.begin(); parked != tables.parked.end();) {
    std::erase_if(parked->second,
                  [&](const NetworkUserView& entry) { return entry.link_id == link_id; });
    parked = parked->second.empty() ? tables.parked.erase(parked) : std::next(parked);
  }
  const auto owned = tables.users_by_link.find(link_id);
  // A link that owned only further or parked records has no key index, so nothing is left to
  // promote.
  if (owned == tables.users_by_link.end()) {
    return;
  }
  // The keys are moved out and the index entry erased first, because the loop adds to
  // `users_by_link` while it walks them.
  const LinkUserKeys keys = std::move(owned->second);
  tables.users_by_link.erase(owned);
  for (const std::string& key : keys) {
    tables.owners.erase(key);
    tables.users.erase(key);
    const auto further = tables.terminals.find(key);
    if (further == tables.terminals.end()) {
      continue;
    }
    NetworkUserView promoted = std::move(further->second.front());
    further->second.erase(further->second.begin());
    if (further->second.empty()) {
      tables.terminals.erase(further);
    }
    // The promoted entry belongs to another link, so owner, index and record are all written under
    // that link's id; the record is moved last, after its id and slot have been read.
    tables.owners[key] = LinkSlot{promoted.link_id, promoted.link_slot};
    tables.users_by_link[promoted.link_id].push_back(key);
    tables.users[key] = std::move(promoted);
  }
}

// The location's terminal is the record's `link_slot`, not its `terminal` field, which is the
// login's number on the owning server.
LinkedUserLocation location_of(const NetworkUserView& user) {
  return LinkedUserLocation{user.name, user.link_id, user.link_slot};
}

// One more terminal of the nick `key`, in place of an earlier one of the same server.
void add_further_terminal(NetworkUserTables& tables, const std::string& key, NetworkUserView user) {
  std::vector<NetworkUserView>& further = tables.terminals[key];
  // Keeps at most one further entry per slot under a key. The main entry is not looked at here.
  std::erase_if(further, [&](const NetworkUserView& entry) { return entry.link_slot == user.link_slot; });
  further.push_back(std::move(user));
}

} // namespace

LinkProjection
NetworkUserDirectory::prepare_link_projection(std::int64_t link_id,
                                              std::vector<NetworkUserView> incoming,
                                              const std::set<std::string, std::less<>>& cleanup_keys,
                                              const ProjectionClaims& claims) {
  // The lock is taken before the tables are read and then lives in the projection, so `before`
  // stays unchanged through the whole loop and the later queries.
  LinkProjection projection(*this, std::unique_lock(mutex_), link_id);
  const NetworkUserTables& before = tables_;
  NetworkUserTables& copy = projection.tables_;
  copy = before;
  // Read from `before`, since `forget_link` erases this index from the copy.
  if (const auto earlier = before.users_by_link.find(link_id); earlier != before.users_by_link.end()) {
    projection.earlier_keys_ = earlier->second.keys();
  }
  forget_link(copy, link_id);

  std::set<std::string, std::less<>> refused;
  std::vector<std::string> projected;
  for (NetworkUserView& user : incoming) {
    user.link_id = link_id;
    std::string key = nick_key(user.name);
    if (refused.contains(key)) {
      continue;
    }
    // With this link's old entries gone, a holder found in the copy belongs to another link or
    // came from an earlier record of this snapshot.
    const auto located = copy.owners.find(key);
    const bool elsewhere_in_copy =
        located != copy.owners.end() && located->second.link_slot != user.link_slot;
    if (cleanup_keys.contains(key) && elsewhere_in_copy) {
      std::vector<NetworkUserView>& parked = copy.parked[key];
      for (auto entry = parked.begin(); entry != parked.end();) {
        if (entry->link_slot == user.link_slot) {
          projection.superseded_.push_back(location_of(*entry));
          entry = parked.erase(entry);
        } else {
          ++entry;
        }
      }
      parked.push_back(std::move(user));
      continue;
    }
    const bool projected_already = std::find(projected.begin(), projected.end(), key) != projected.end();
    if (projected_already && elsewhere_in_copy && claims.beside.contains(key)) {
      // Two terminals of one user in this snapshot, on two servers: both stay.
      add_further_terminal(copy, key, std::move(user));
      continue;
    }
    // The first record was already stored, so it is taken out again. Example: a nick at slot 3 and
    // then at slot 5 loses both, and a third record, even at slot 3, is dropped by the `refused`
    // check. The key is moved last because the erasures still need it.
    if (projected_already && elsewhere_in_copy) {
      copy.owners.erase(key);
      copy.users.erase(key);
      std::erase(projected, key);
      projection.collided_.push_back(user.name);
      refused.insert(std::move(key));
      continue;
    }
    if (const auto previous = before.owners.find(key); previous != before.owners.end()) {
      const LinkSlot old = previous->second;
      const bool other_server = old.link_slot != user.link_slot;
      if (other_server && claims.beside.contains(key)) {
        add_further_terminal(copy, key, std::move(user));
        continue;
      }
      // The copy may no longer hold the old entry: `forget_link` removed it if it was this link's
      // own. Only a holder that still matches in both link and slot is removed, along with its key
      // in that link's index.
      if (const auto current = copy.owners.find(key);
          current != copy.owners.end() && current->second.link_id == old.link_id &&
          current->second.link_slot == old.link_slot) {
        copy.owners.erase(current);
        copy.users.erase(key);
        copy.unindex(old.link_id, key);
      }
      // The record comes from `before`, as the copy may have lost it. Link and slot are judged
      // separately: with a snapshot of link 9, an old entry of link 7 at slot 3 is displaced and
      // re-announced if the new one is at slot 3, displaced and replaced if it is at slot 5.
      if (const auto record = before.users.find(key); record != before.users.end()) {
        if (old.link_id != link_id) {
          projection.displaced_.push_back(record->second);
        }
        if (old.link_slot == user.link_slot) {
          projection.reannounced_[key] = record->second;
        } else {
          projection.replaced_.push_back(record->second);
        }
      }
      // The old entry is already out of the copy and listed as replaced, so a refusal here leaves
      // neither it nor the new record as the main entry.
      if (other_server && !claims.displacing.contains(key)) {
        projection.collided_.push_back(user.name);
        refused.insert(std::move(key));
        continue;
      }
      // The newcomer takes the nick: the holder's further terminals go with it.
      if (const auto further = copy.terminals.find(key); other_server && further != copy.terminals.end()) {
        for (NetworkUserView& entry : further->second) {
          projection.replaced_.push_back(std::move(entry));
        }
        copy.terminals.erase(further);
      }
    }
    copy.owners[key] = LinkSlot{link_id, user.link_slot};
    copy.users[key] = std::move(user);
    // A second record at the same terminal overwrites the first, but its key is listed only once.
    if (!projected_already) {
      projected.push_back(std::move(key));
    }
  }
  std::erase_if(copy.parked, [](const auto& entry) { return entry.second.empty(); });
  // The index is written once, after the loop, so a collision only has to correct `projected`. A
  // link without main entries gets no index entry, which is why readers use `find`.
  if (!projected.empty()) {
    copy.users_by_link[link_id] = LinkUserKeys(std::move(projected));
  }
  // Counted in the copy, so a dropped projection leaves the directory's counter alone, while a
  // committed one advances it even if the snapshot changed nothing.
  ++copy.changes;
  return projection;
}

// The key must already be folded with `nick_key`; it is looked up as given. The call waits while
// another thread's projection holds the mutex.
std::vector<NetworkUserView> NetworkUserDirectory::parked_records(std::string_view key) const {
  const std::lock_guard lock(mutex_);
  const auto found = tables_.parked.find(key);
  return found == tables_.parked.end() ? std::vector<NetworkUserView>{} : found->second;
}

std::pair<std::map<std::string, NetworkUserView>, std::map<std::string, NetworkUserView>>
LinkProjection::users_before_and_after() const {
  std::map<std::string, NetworkUserView> before_map;
  // Here the directory's tables are still the old state, so this query, like `changed_users`, must
  // run before `commit()`.
  const NetworkUserTables& before = directory_->tables_;
  for (const std::string& key : earlier_keys_) {
    if (const auto record = before.users.find(key); record != before.users.end()) {
      before_map.insert_or_assign(key, record->second);
    }
  }
  for (const auto* list : {&displaced_, &replaced_}) {
    for (const NetworkUserView& record : *list) {
      before_map.insert_or_assign(nick_key(record.name), record);
    }
  }
  for (const auto& [key, record] : reannounced_) {
    before_map.insert_or_assign(key, record);
  }
  std::map<std::string, NetworkUserView> after_map;
  for (NetworkUserView& record : link_users()) {
    std::string key = nick_key(record.name);
    after_map.try_emplace(std::move(key), std::move(record));
  }
  return {std::move(before_map), std::move(after_map)};
}

// Reads main entries through the link's index and then the parked records; the further terminals
// are not included.
std::vector<NetworkUserView> LinkProjection::link_users() const {
  std::vector<NetworkUserView> users;
  if (const auto keys = tables_.users_by_link.find(link_id_); keys != tables_.users_by_link.end()) {
    users.reserve(keys->second.size());
    for (const std::string& key : keys->second) {
      if (const auto record = tables_.users.find(key); record != tables_.users.end()) {
        users.push_back(record->second);
      }
    }
  }
  for (const auto& [key, parked] : tables_.parked) {
    for (const NetworkUserView& record : parked) {
      if (record.link_id == link_id_) {
        users.push_back(record);
      }
    }
  }
  return users;
}

std::vector<LinkedUserLocation> LinkProjection::claimed_users() const {
  std::vector<LinkedUserLocation> claimed;
  for (const auto* list : {&displaced_, &replaced_}) {
    for (const NetworkUserView& record : *list) {
      // Replaced records can be this link's own, when a nick moved between its slots, and those
      // are not taken from anyone. A record both displaced and replaced is listed twice.
      if (record.link_id != link_id_) {
        claimed.push_back(location_of(record));
      }
    }
  }
  for (const LinkedUserLocation& parked : superseded_) {
    if (parked.link_id != link_id_) {
      claimed.push_back(parked);
    }
  }
  return claimed;
}

ChangedLinkUsers LinkProjection::changed_users() const {
  ChangedLinkUsers changed;
  const NetworkUserTables& before = directory_->tables_;
  std::set<std::string, std::less<>> keys(earlier_keys_.begin(), earlier_keys_.end());
  if (const auto now = tables_.users_by_link.find(link_id_); now != tables_.users_by_link.end()) {
    keys.insert(now->second.begin(), now->second.end());
  }
  for (const std::string& key : keys) {
    const auto old_record = before.users.find(key);
    const auto new_record = tables_.users.find(key);
    const bool had = old_record != before.users.end();
    const bool has = new_record != tables_.users.end();
    // Only the slots are compared, not the link ids or other fields. The new record is whatever
    // main entry the key has now: if this link dropped a nick and another link's entry at a
    // different slot was promoted, the old record is gone and the promoted one arrived.
    if (had && has && old_record->second.link_slot == new_record->second.link_slot) {
      continue;
    }
    if (had) {
      changed.gone.push_back(old_record->second);
    }
    if (has) {
      changed.arrived.push_back(new_record->second);
    }
  }
  return changed;
}

void LinkProjection::set_route(LinkRoute route) {
  // Overwrites any route of that slot. The route's own `link_id` is what `forget_link` matches
  // when the link's next snapshot is prepared.
  tables_.routes[route.link_slot] = std::move(route);
}

void LinkProjection::commit() && {
  // Noted under the mutex and before the new tables are stored. Parked records alone do not count
  // as an entry here.
  if (!tables_.users.empty() || !tables_.terminals.empty()) {
    directory_->note_remote_entry_locked();
  }
  directory_->tables_ = std::move(tables_);
  // Unlocking here leaves `lock_` owning nothing, so the destructor does not unlock again.
  lock_.unlock();
}

} // namespace kestrum
