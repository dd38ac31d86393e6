/*
 * Resolves usernames, session ids and handles to the entries behind the registry lock, and keeps
 * the derived indexes in step with the changes made to them. Id lookups go through `sessions` to
 * the owning user's slot and then scan that user's terminals. Changes to published rows queue in
 * `pending_events`, each append raising `revision`, until a dispatch round takes the queue out
 * whole. The sorted rows maintain `distinct_users` by looking at adjacent rows, and the hotlist
 * index maps a watched key back to its watchers.
 */
#include "registry/registry_state.hpp"

#include <algorithm>
#include <iterator>

namespace kestrum {

UserSlot* RegistryState::slot(std::string_view username_key) noexcept {
  const auto it = users.find(username_key);
  return it == users.end() ? nullptr : &it->second;
}

const UserSlot* RegistryState::slot(std::string_view username_key) const noexcept {
  const auto it = users.find(username_key);
  return it == users.end() ? nullptr : &it->second;
}

UserSlot* RegistryState::slot_of_id(const SessionId& id) noexcept {
  const auto it = sessions.find(id);
  return it == sessions.end() ? nullptr : it->second.slot;
}

const UserSlot* RegistryState::slot_of_id(const SessionId& id) const noexcept {
  const auto it = sessions.find(id);
  return it == sessions.end() ? nullptr : it->second.slot;
}

const SessionEntry*
RegistryState::find_preferred_terminal(std::string_view username_key) const noexcept {
  const UserSlot* user = slot(username_key);
  return user == nullptr ? nullptr : preferred_terminal(user->terminals);
}

const SessionEntry* RegistryState::find_entry_by_id(const SessionId& id) const noexcept {
  const UserSlot* user = slot_of_id(id);
  if (user == nullptr) {
    return nullptr;
  }
  for (const SessionEntry& entry : user->terminals) {
    if (entry.id == id) {
      return &entry;
    }
  }
  return nullptr;
}

SessionEntry* RegistryState::find_entry_by_id(const SessionId& id) noexcept {
  // `as_const` selects the const overload; without it this function would call itself. Casting
  // const away is sound because this overload runs on a non-const state.
  return const_cast<SessionEntry*>(std::as_const(*this).find_entry_by_id(id));
}

const SessionEntry* RegistryState::find_entry(const SessionHandle& handle) const noexcept {
  const UserSlot* user = slot_of_id(handle.id);
  if (user == nullptr) {
    return nullptr;
  }
  for (const SessionEntry& entry : user->terminals) {
    // An id match alone is not enough: a handle kept from an earlier generation must not reach the
    // entry that now holds the id.
    if (entry.id == handle.id && entry.generation == handle.generation) {
      return &entry;
    }
  }
  return nullptr;
}

SessionEntry* RegistryState::find_entry_mut(const SessionHandle& handle) noexcept {
  return const_cast<SessionEntry*>(std::as_const(*this).find_entry(handle));
}

std::vector<SessionHandle> RegistryState::terminal_handles_of(const SessionHandle& handle) const {
  std::vector<SessionHandle> handles;
  if (const UserSlot* user = slot_of_id(handle.id)) {
    bool contains = false;
    for (const SessionEntry& entry : user->terminals) {
      if (entry.committed()) {
        handles.push_back(entry.handle());
        contains = contains || entry.handle() == handle;
      }
    }
    if (contains) {
      return handles;
    }
    // The handles gathered so far belong to the user's other entries, or to another generation of
    // this id, so they are dropped before the fallback answer.
    handles.clear();
  }
  handles.push_back(handle);
  return handles;
}

bool RegistryState::append_event(PendingEvent event) {
  pending_events.push_back(std::move(event));
  ++revision;
  // Read before the flag is set, so of several appends made while the flag stays set, just the
  // first returns false and its caller dispatches.
  const bool was_pending = dispatch_pending;
  dispatch_pending = true;
  return was_pending;
}

DispatchRound RegistryState::take_dispatch_round() {
  DispatchRound round{published_directory, {}, revision};
  // The swap leaves the queue empty, so later appends fall to the next round. `dispatch_pending`
  // stays set here, and `published_directory` still holds the old rows.
  round.events.swap(pending_events);
  return round;
}

namespace {

// Whether another row of the same user lies next to `row` (a user's rows are adjacent).
template <class Map>
bool has_neighbour_of_same_user(const Map& rows, typename Map::const_iterator row) {
  if (row != rows.begin() && std::prev(row)->second == row->second) {
    return true;
  }
  const auto next = std::next(row);
  return next != rows.end() && next->second == row->second;
}

} // namespace

void RegistryState::add_sorted_row(std::string row_key, const std::string& username_key) {
  const auto [row, added] = sorted_sessions.emplace(std::move(row_key), username_key);
  // A user is counted on the first row: with rows for one user going 0, 1, 2, the count rises by
  // one at the first insert and stays there at the second, which finds a neighbour.
  if (added && !has_neighbour_of_same_user(sorted_sessions, row)) {
    ++distinct_users;
  }
}

bool RegistryState::remove_sorted_row(std::string_view row_key) {
  const auto row = sorted_sessions.find(row_key);
  if (row == sorted_sessions.end()) {
    return false;
  }
  // Tested before the erase, which invalidates `row`. Going from two rows to one leaves the count
  // alone; removing the last lowers it.
  if (!has_neighbour_of_same_user(sorted_sessions, row)) {
    --distinct_users;
  }
  sorted_sessions.erase(row);
  return true;
}

void RegistryState::index_hotlist_entry(std::string_view watched_key, const SessionId& id) {
  auto found = hotlist_index.find(watched_key);
  if (found == hotlist_index.end()) {
    found = hotlist_index.emplace(std::string(watched_key), std::vector<SessionId>{}).first;
  }
  found->second.push_back(id);
}

void RegistryState::unindex_hotlist_entry(std::string_view watched_key, const SessionId& id) {
  const auto found = hotlist_index.find(watched_key);
  if (found == hotlist_index.end()) {
    return;
  }
  std::vector<SessionId>& ids = found->second;
  // Removes one occurrence and keeps the order of the remaining watchers.
  const auto listed = std::find(ids.begin(), ids.end(), id);
  if (listed != ids.end()) {
    ids.erase(listed);
  }
  // A key without watchers is dropped, so the index does not grow with names nobody watches any
  // more.
  if (ids.empty()) {
    hotlist_index.erase(found);
  }
}

// Works from the entry's own hotlist, so it must run while that list and the id are still intact.
void RegistryState::forget_hotlist(const SessionEntry& entry) {
  for (const HotlistEntry& item : entry.hotlist) {
    unindex_hotlist_entry(item.username_key, entry.id);
  }
}

} // namespace kestrum
