// The maintenance operations of the network user directory (network_user_directory.hpp):
// each is one short critical section under the directory mutex (after the ownership lock
// where owners or levels change); removed users leave their channels afterwards.

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "delivery/directory/network_user_directory.hpp"
#include "protocol/users/user_mode.hpp"
#include "core/saturating_count.hpp"
#include "registry/session_record.hpp"

namespace kestrum {
namespace {

// Does nothing when the caller passes no channel port or when nothing was removed. Callers reach
// it after their block under the directory mutex has closed, so the channel side never runs inside
// that critical section.
void depart(ChannelMembershipPort* channels, const std::vector<NetworkUserView>& removed) {
  if (channels != nullptr && !removed.empty()) {
    channels->depart_linked_users(removed);
  }
}

// Moves every further terminal that `matches` out of `terminals` into `removed`, after
// `taken(user key, entry)`; a user left without further terminals loses its list.
template <class Match, class Taken>
void take_further_terminals(
    std::unordered_map<std::string, std::vector<NetworkUserView>>& terminals, Match&& matches,
    Taken&& taken, std::vector<NetworkUserView>& removed) {
  // Neither loop steps its iterator after an erase: the list continues from what erase returns,
  // and the map does the same once a list is empty. Dropping empty lists keeps the rule that a key
  // in `terminals` has at least one entry.
  for (auto further = terminals.begin(); further != terminals.end();) {
    auto& list = further->second;
    for (auto entry = list.begin(); entry != list.end();) {
      if (matches(*entry)) {
        // `taken` has to run before the move, because it reads the entry's transfer figures and
        // the next line empties the entry.
        taken(further->first, *entry);
        removed.push_back(std::move(*entry));
        entry = list.erase(entry);
      } else {
        ++entry;
      }
    }
    further = list.empty() ? terminals.erase(further) : std::next(further);
  }
}

bool has_negative_figure(const LinkStatisticsUpdate& update) noexcept {
  // An unset figure passes and a zero passes; one set figure below zero is enough to answer true.
  // The update's flag and reset fields are not looked at here.
  for (const auto& figure : {update.users, update.files, update.bytes, update.third}) {
    if (figure && *figure < 0) {
      return true;
    }
  }
  return false;
}

// Whether `field` differed from `value`, which it now holds.
template <class T> bool replaced(T& field, T value) {
  if (field == value) {
    return false;
  }
  field = std::move(value);
  return true;
}

// With the directory lock held: the main entry of `key` when that link owns it, else null.
template <class Tables>
auto owned_main_entry(Tables& tables, const std::string& key, std::int64_t link_id,
                      std::int32_t link_slot) -> decltype(&tables.users.begin()->second) {
  // Owner and main entry are looked up separately because an owner record can exist without a main
  // entry; that case yields null as well. The return type follows the constness of `tables`, so
  // const methods get a pointer to const. The pointer holds only while the lock is held and the
  // entry stays in the map.
  const auto owner = tables.owners.find(key);
  const auto entry = tables.users.find(key);
  if (owner == tables.owners.end() || entry == tables.users.end() ||
      owner->second.link_id != link_id || owner->second.link_slot != link_slot) {
    return nullptr;
  }
  return &entry->second;
}

} // namespace

// Goes through push_back so that repeated keys in the input collapse to their first occurrence and
// `slots_` and `positions_` start out in step.
LinkUserKeys::LinkUserKeys(std::vector<std::string> keys) {
  slots_.reserve(keys.size());
  positions_.reserve(keys.size());
  for (std::string& key : keys) {
    push_back(std::move(key));
  }
}

// Appends in arrival order and ignores a key already held, which keeps its earlier place.
// try_emplace receives the key as an lvalue and copies it, so the string is still intact when it
// is moved into the slot.
void LinkUserKeys::push_back(std::string key) {
  const auto [at, added] = positions_.try_emplace(key, slots_.size());
  if (added) {
    slots_.push_back(Slot{std::move(key)});
  }
}

// Removes a key without shifting the others: the slot stays behind as an unheld gap, so the
// positions stored for later keys remain right. Returns false when the key is not held.
bool LinkUserKeys::erase(const std::string& key) {
  const auto at = positions_.find(key);
  if (at == positions_.end()) {
    return false;
  }
  Slot& slot = slots_[at->second];
  slot.held = false;
  slot.key.clear();
  positions_.erase(at);
  // Gaps are closed only once they clearly outnumber the live keys, which spreads the cost of the
  // linear pass over many erasures. With 10 keys left the limit is 2 * 10 + 16 = 36, so the pass
  // runs at 37 slots; with none left it runs at 17.
  if (slots_.size() > 2 * positions_.size() + 16) {
    close_gaps();
  }
  return true;
}

std::vector<std::string> LinkUserKeys::keys() const {
  return {begin(), end()};
}

// Drops the unheld slots in their existing order, then rewrites every position, since the slots
// behind a gap have moved forward. Each remaining slot already has its key in `positions_`, so the
// loop overwrites values and adds none.
void LinkUserKeys::close_gaps() {
  std::erase_if(slots_, [](const Slot& slot) { return !slot.held; });
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    positions_[slots_[i].key] = i;
  }
}

// Takes `key` out of the link's index and drops the link's list with its last key, so an entry in
// `users_by_link` stands for at least one key. An unknown link or key is ignored.
void NetworkUserTables::unindex(std::int64_t link_id, const std::string& key) {
  const auto list = users_by_link.find(link_id);
  if (list == users_by_link.end()) {
    return;
  }
  list->second.erase(key);
  if (list->second.empty()) {
    users_by_link.erase(list);
  }
}

// Makes the first further terminal of `key` the main entry; the list is in order of arrival, so
// that is the one that has waited longest. Without a further terminal nothing happens. The caller
// must already have removed the old owner and its index entry, and it also counts the change.
void NetworkUserDirectory::promote_locked(const std::string& key) {
  const auto further = tables_.terminals.find(key);
  if (further == tables_.terminals.end() || further->second.empty()) {
    return;
  }
  // The entry is moved out before the erase destroys its place in the list, and its link and slot
  // are read below before it is moved on into `users`.
  NetworkUserView promoted = std::move(further->second.front());
  further->second.erase(further->second.begin());
  if (further->second.empty()) {
    tables_.terminals.erase(further);
  }
  tables_.owners[key] = Owner{promoted.link_id, promoted.link_slot};
  tables_.users_by_link[promoted.link_id].push_back(key);
  tables_.users[key] = std::move(promoted);
}

// Removes the owner record, the main entry and the link index entry of `key` together, and lets
// the next terminal step up if `promote` is set. An empty result means either that the nick had no
// owner or that the owner had no main entry; in the second case the owner record is still gone.
std::optional<NetworkUserView> NetworkUserDirectory::remove_main_locked(const std::string& key,
                                                                        bool promote) {
  const auto owner = tables_.owners.find(key);
  if (owner == tables_.owners.end()) {
    return std::nullopt;
  }
  // Copied because the erase below invalidates the iterator, while the link id is still needed for
  // the index.
  const Owner removed_owner = owner->second;
  tables_.owners.erase(owner);
  std::optional<NetworkUserView> removed;
  if (const auto main = tables_.users.find(key); main != tables_.users.end()) {
    removed = std::move(main->second);
    tables_.users.erase(main);
  }
  // Must come before the promotion, as the next terminal may sit on the same link. If link 7 held
  // both, promoting first would find the key already indexed and add nothing, and this call would
  // then remove it, leaving an owned nick that users_of_link(7) does not list.
  tables_.unindex(removed_owner.link_id, key);
  if (promote) {
    promote_locked(key);
  }
  ++tables_.changes;
  return removed;
}

// Adds the transfer figures of a removed entry to the totals kept under the nick, which outlive
// the entry and are read by transfer_totals_of. The first removal stores its figures as they are
// and later ones are merged in. Suppressed entries contribute nothing.
void NetworkUserDirectory::keep_totals_locked(const std::string& key,
                                              const NetworkUserView& removed) {
  if (removed.suppressed) {
    return;
  }
  const auto kept = tables_.totals.find(key);
  tables_.totals[key] = kept == tables_.totals.end() ? removed.transfers
                                       : merge_transfer_figures(kept->second, removed.transfers);
}

// Writes owner, link index and main entry as one unit. Callers use it only after finding no owner
// for `key`; with an existing owner on another link, the old link's index would keep the key.
void NetworkUserDirectory::insert_main_locked(const std::string& key, NetworkUserView user) {
  note_remote_entry_locked();
  // Owner and index are filled first because they read the link id and slot from `user`, which is
  // moved away last.
  tables_.owners[key] = Owner{user.link_id, user.link_slot};
  tables_.users_by_link[user.link_id].push_back(key);
  tables_.users[key] = std::move(user);
  ++tables_.changes;
}

// Takes the ownership lock and then, inside the held variant, the directory lock. The methods here
// that need both take them in this order, and reversing it in one of them could deadlock. A name
// ending in `_held` means the caller already holds the ownership lock.
RemoteUpsert NetworkUserDirectory::upsert_remote_user(NetworkUserView user,
                                                      ChannelMembershipPort* channels) {
  const std::lock_guard ownership(*ownership_);
  return upsert_remote_user_held(std::move(user), channels);
}

// Three outcomes: a free nick is inserted and the result returned as constructed; an owner without
// a main entry gives Conflict and changes nothing; an owner with a main entry gives Collision,
// where that entry is removed and the newcomer is not stored.
RemoteUpsert NetworkUserDirectory::upsert_remote_user_held(NetworkUserView user,
                                                           ChannelMembershipPort* channels) {
  const std::string key = nick_key(user.name);
  RemoteUpsert result;
  {
    const std::lock_guard lock(mutex_);
    if (tables_.owners.contains(key)) {
      if (!tables_.users.contains(key)) {
        result.outcome = RemoteUpsert::Outcome::Conflict;
        return result;
      }
      // Two servers claim the nick: neither keeps it.
      result.outcome = RemoteUpsert::Outcome::Collision;
      // Passing false keeps a waiting further terminal from taking over the nick as part of the
      // collision.
      result.removed = remove_main_locked(key, false);
    } else {
      insert_main_locked(key, std::move(user));
      return result;
    }
  }
  // Runs after the inner block has released the directory mutex; the removed view was moved into
  // the result, so it no longer depends on the tables.
  if (result.removed) {
    depart(channels, {*result.removed});
  }
  return result;
}

bool NetworkUserDirectory::add_remote_terminal(NetworkUserView user) {
  const std::lock_guard ownership(*ownership_);
  return add_remote_terminal_held(std::move(user));
}

// Adds a further terminal for a nick that may already be in use. A free nick makes the newcomer
// the main entry instead. False is returned only when the newcomer's slot is the owner's own slot,
// and then nothing is stored.
bool NetworkUserDirectory::add_remote_terminal_held(NetworkUserView user) {
  const std::string key = nick_key(user.name);
  const std::lock_guard lock(mutex_);
  const auto owner = tables_.owners.find(key);
  if (owner == tables_.owners.end()) {
    insert_main_locked(key, std::move(user));
    return true;
  }
  if (owner->second.link_slot == user.link_slot) {
    return false;
  }
  note_remote_entry_locked();
  // Creates the list if the nick has none. Both branches below leave at least one entry in it, so
  // no empty list stays behind.
  std::vector<NetworkUserView>& list = tables_.terminals[key];
  const auto same_slot = std::find_if(list.begin(), list.end(), [&](const NetworkUserView& entry) {
    return entry.link_slot == user.link_slot;
  });
  if (same_slot != list.end()) {
    // A repeated announcement from the same slot replaces the old entry, but the later of the two
    // kill marks is kept, so that announcing again does not wipe out a kill already noted.
    user.killed_at = later_kill_mark(user.killed_at, same_slot->killed_at);
    *same_slot = std::move(user);
  } else {
    list.push_back(std::move(user));
  }
  ++tables_.changes;
  return true;
}

// Refreshes the entry whose slot matches `user`, be it the main one or a further terminal. On
// success the result holds the link id of the nick's owner before the update, even if a further
// terminal was the one refreshed. When no entry fits, the view is handed back to the caller and
// the tables stay unchanged.
std::variant<std::int64_t, NetworkUserView>
NetworkUserDirectory::update_remote_user(NetworkUserView user) {
  const std::string key = nick_key(user.name);
  const std::lock_guard lock(mutex_);
  const auto owner = tables_.owners.find(key);
  if (owner == tables_.owners.end()) {
    return user;
  }
  const std::int64_t previous = owner->second.link_id;
  // An update replaces the whole view, so the points and the kill mark known here are copied into
  // it first; otherwise each refresh would overwrite them with whatever the incoming view holds.
  auto carry_over = [](const NetworkUserView& from, NetworkUserView& to) {
    to.has_points = from.has_points;
    to.points_balance = from.points_balance;
    to.points_second = from.points_second;
    to.points_third = from.points_third;
    to.killed_at = later_kill_mark(to.killed_at, from.killed_at);
  };
  if (owner->second.link_slot != user.link_slot) {
    const auto further = tables_.terminals.find(key);
    if (further == tables_.terminals.end()) {
      return user;
    }
    for (NetworkUserView& entry : further->second) {
      if (entry.link_slot == user.link_slot) {
        carry_over(entry, user);
        entry = std::move(user);
        ++tables_.changes;
        return previous;
      }
    }
    return user;
  }
  if (const auto main = tables_.users.find(key); main != tables_.users.end()) {
    carry_over(main->second, user);
  }
  // The index is touched only when the nick is now reached over another link. Moving from link 4
  // to link 9 takes the key out of list 4 and appends it to list 9; on the same link the key keeps
  // its place in the order.
  if (user.link_id != previous) {
    tables_.unindex(previous, key);
    tables_.users_by_link[user.link_id].push_back(key);
  }
  owner->second = Owner{user.link_id, user.link_slot};
  tables_.users[key] = std::move(user);
  ++tables_.changes;
  return previous;
}

std::optional<RemovedRemoteEntry>
NetworkUserDirectory::remove_remote_terminal(std::string_view nick, std::int32_t link_slot,
                                             ChannelMembershipPort* channels) {
  const std::lock_guard ownership(*ownership_);
  return remove_remote_terminal_held(nick, link_slot, channels);
}

// Removes one terminal of a nick, chosen by slot. Further terminals are searched first, and the
// main entry is removed only if none matched. In the result, `still_present` tells the caller
// whether to treat the nick as gone or only one of its terminals.
std::optional<RemovedRemoteEntry>
NetworkUserDirectory::remove_remote_terminal_held(std::string_view nick, std::int32_t link_slot,
                                                  ChannelMembershipPort* channels) {
  const std::string key = nick_key(nick);
  RemovedRemoteEntry removed;
  {
    const std::lock_guard lock(mutex_);
    bool found = false;
    if (const auto further = tables_.terminals.find(key); further != tables_.terminals.end()) {
      auto& list = further->second;
      const auto entry = std::find_if(list.begin(), list.end(), [&](const NetworkUserView& e) {
        return e.link_slot == link_slot;
      });
      if (entry != list.end()) {
        removed.entry = std::move(*entry);
        list.erase(entry);
        if (list.empty()) {
          tables_.terminals.erase(further);
        }
        removed.still_present = true;
        ++tables_.changes;
        found = true;
      }
    }
    if (!found) {
      const auto owner = tables_.owners.find(key);
      // Checking for the main entry here as well is what allows the dereference below, since
      // remove_main_locked returns an empty value for an owner without one.
      if (owner == tables_.owners.end() || owner->second.link_slot != link_slot ||
          !tables_.users.contains(key)) {
        return std::nullopt;
      }
      removed.entry = *remove_main_locked(key, true);
      // Asked after the removal: a main entry under this key can then only be a terminal that was
      // just promoted.
      removed.still_present = tables_.users.contains(key);
    }
    keep_totals_locked(key, removed.entry);
  }
  depart(channels, {removed.entry});
  return removed;
}

// Removes the nick with all its terminals and returns them, main entry first. Nothing is promoted
// because the further terminals leave in the same step. A nick without an owner gives an empty
// list and leaves the tables alone.
std::vector<NetworkUserView>
NetworkUserDirectory::remove_remote_user_held(std::string_view nick, ChannelMembershipPort* channels) {
  const std::string key = nick_key(nick);
  std::vector<NetworkUserView> removed;
  {
    const std::lock_guard lock(mutex_);
    if (!tables_.owners.contains(key)) {
      return removed;
    }
    if (std::optional<NetworkUserView> main = remove_main_locked(key, false)) {
      removed.push_back(std::move(*main));
    }
    if (const auto further = tables_.terminals.find(key); further != tables_.terminals.end()) {
      for (NetworkUserView& entry : further->second) {
        removed.push_back(std::move(entry));
      }
      tables_.terminals.erase(further);
    }
    // Done once every view is in `removed`, so each terminal's figures reach the totals, not just
    // those of the main entry.
    for (const NetworkUserView& entry : removed) {
      keep_totals_locked(key, entry);
    }
  }
  depart(channels, removed);
  return removed;
}

// Puts `user` in as the main entry whether or not the nick was taken, and returns the view it
// displaced, if there was one. It does not call the channel port; the displaced view goes back to
// the caller instead.
std::optional<NetworkUserView> NetworkUserDirectory::replace_remote_user_held(NetworkUserView user) {
  const std::string key = nick_key(user.name);
  const std::lock_guard lock(mutex_);
  note_remote_entry_locked();
  ++tables_.changes;
  const auto owner = tables_.owners.find(key);
  if (owner == tables_.owners.end()) {
    tables_.owners[key] = Owner{user.link_id, user.link_slot};
    tables_.users_by_link[user.link_id].push_back(key);
    tables_.users[key] = std::move(user);
    return std::nullopt;
  }
  std::optional<NetworkUserView> replaced;
  if (const auto main = tables_.users.find(key); main != tables_.users.end()) {
    // The same slot means the same terminal is announced again, so its points and later kill mark
    // carry over. A newcomer from another slot keeps only the values it brought.
    if (main->second.link_slot == user.link_slot) {
      user.has_points = main->second.has_points;
      user.points_balance = main->second.points_balance;
      user.points_second = main->second.points_second;
      user.points_third = main->second.points_third;
      user.killed_at = later_kill_mark(user.killed_at, main->second.killed_at);
    }
    // Moved out only after the points have been read from it above; `users` is overwritten at the
    // end.
    replaced = std::move(main->second);
  }
  // A further entry on the newcomer's own server is the same terminal seen before.
  if (const auto further = tables_.terminals.find(key); further != tables_.terminals.end()) {
    std::erase_if(further->second,
                  [&](const NetworkUserView& entry) { return entry.link_slot == user.link_slot; });
    if (further->second.empty()) {
      tables_.terminals.erase(further);
    }
  }
  if (owner->second.link_id != user.link_id) {
    tables_.unindex(owner->second.link_id, key);
    tables_.users_by_link[user.link_id].push_back(key);
  }
  owner->second = Owner{user.link_id, user.link_slot};
  tables_.users[key] = std::move(user);
  return replaced;
}

// Clears what belongs to a link: its statistics, its routes, its further terminals and the main
// entries it owns. With `server` set, only the rows of that one slot on the link go. The removed
// views are returned, and the caller has to deal with their channels.
std::vector<NetworkUserView>
NetworkUserDirectory::remove_link_entries_held(std::int64_t link_id,
                                               std::optional<std::int32_t> server) {
  std::vector<NetworkUserView> removed;
  const std::lock_guard lock(mutex_);
  auto matches = [&](std::int64_t entry_link, std::int32_t entry_slot) {
    return entry_link == link_id && (!server || entry_slot == *server);
  };
  // Statistics and routes are keyed by slot and carry the link id in the value, hence the swapped
  // order of the arguments.
  std::erase_if(tables_.stats, [&](const auto& stats) {
    return matches(stats.second.link_id, stats.first);
  });
  std::erase_if(tables_.routes, [&](const auto& route) {
    return matches(route.second.link_id, route.first);
  });
  // Further terminals go before main entries, so that a promotion cannot pick one that is leaving
  // too. Suppose a nick has its main entry on link 3 and further ones on links 3 and 5. When link
  // 3 goes, this pass drops its further entry and the later removal promotes the one on link 5.
  // The other way round, the link 3 terminal would become main and stay, because `owned` lists the
  // nick only once.
  take_further_terminals(
      tables_.terminals,
      [&](const NetworkUserView& entry) { return matches(entry.link_id, entry.link_slot); },
      [&](const std::string& key, const NetworkUserView& entry) { keep_totals_locked(key, entry); },
      removed);
  // The matching keys are copied first because remove_main_locked edits this same index list and
  // may erase it, which would break a loop running over it.
  std::vector<std::string> owned;
  if (const auto index = tables_.users_by_link.find(link_id); index != tables_.users_by_link.end()) {
    for (const std::string& key : index->second) {
      const auto owner = tables_.owners.find(key);
      if (owner != tables_.owners.end() && matches(owner->second.link_id, owner->second.link_slot)) {
        owned.push_back(key);
      }
    }
  }
  for (const std::string& key : owned) {
    if (std::optional<NetworkUserView> main = remove_main_locked(key, true)) {
      keep_totals_locked(key, *main);
      removed.push_back(std::move(*main));
    }
  }
  ++tables_.changes;
  return removed;
}

// Removes the main entry only if the nick is still owned by exactly this link and slot; otherwise
// the result is empty and nothing changes. True means no main entry is left under the nick, false
// that a further terminal has moved up.
std::optional<bool> NetworkUserDirectory::remove_owned_user(std::string_view nick,
                                                            std::int64_t link_id,
                                                            std::int32_t link_slot,
                                                            ChannelMembershipPort* channels) {
  const std::string key = nick_key(nick);
  std::optional<NetworkUserView> removed;
  bool gone = false;
  {
    // Both locks end with this block, so here the channel port is called without the ownership
    // lock as well.
    const std::lock_guard ownership(*ownership_);
    const std::lock_guard lock(mutex_);
    const auto owner = tables_.owners.find(key);
    if (owner == tables_.owners.end() || owner->second.link_id != link_id ||
        owner->second.link_slot != link_slot) {
      return std::nullopt;
    }
    removed = remove_main_locked(key, true);
    gone = !tables_.users.contains(key);
  }
  if (removed) {
    depart(channels, {*removed});
  }
  return gone;
}

void NetworkUserDirectory::set_link_route(LinkRoute route) {
  const std::lock_guard lock(mutex_);
  // std::move is only a cast here: the slot is read for the lookup before the assignment takes
  // over the contents of `route`. An existing route for the slot is replaced.
  tables_.routes[route.link_slot] = std::move(route);
  ++tables_.changes;
}

// Returns 1 when the slot has no route or the route belongs to another link, else 0. Setting the
// text it already has also gives 0 but does not raise the change counter.
std::uint8_t NetworkUserDirectory::rename_link_route(std::int32_t link_slot, std::int64_t link_id,
                                                     std::string second_text) {
  const std::lock_guard lock(mutex_);
  const auto route = tables_.routes.find(link_slot);
  if (route == tables_.routes.end() || route->second.link_id != link_id) {
    return 1;
  }
  if (route->second.second_text != second_text) {
    route->second.second_text = std::move(second_text);
    ++tables_.changes;
  }
  return 0;
}

// Applies the figures present in `update` and leaves the others as they were. Returns 1 once
// applied, 0 when refused. A single negative figure refuses the whole update before the lock is
// taken, so no half of it is stored.
std::uint8_t NetworkUserDirectory::update_link_stats(std::int32_t link_slot, std::int64_t link_id,
                                                     const LinkStatisticsUpdate& update) {
  if (has_negative_figure(update)) {
    return 0;
  }
  const std::lock_guard lock(mutex_);
  auto stats = tables_.stats.find(link_slot);
  // A reset, or the first report for a slot, starts from a fresh entry bound to this link. A reset
  // therefore also takes over a slot whose figures came from another link, while without one the
  // check below turns such an update away.
  if (update.reset || stats == tables_.stats.end()) {
    stats = tables_.stats.insert_or_assign(link_slot, LinkStatistics{.link_id = link_id}).first;
  }
  if (stats->second.link_id != link_id) {
    return 0;
  }
  LinkStatistics& entry = stats->second;
  if (update.users) {
    entry.users = static_cast<std::int32_t>(*update.users);
  }
  if (update.files) {
    entry.files = static_cast<std::int32_t>(*update.files);
  }
  if (update.bytes) {
    entry.bytes = static_cast<std::uint64_t>(*update.bytes);
  }
  if (update.third) {
    entry.third = static_cast<std::int32_t>(*update.third);
  }
  // A flag value of 2 leaves the stored flag as it is, just like an absent one.
  if (update.flag && *update.flag != 2) {
    entry.flag = *update.flag;
  }
  ++tables_.changes;
  return 1;
}

// Gives the figures only if both the slot's route and its statistics belong to `link_id`. This
// keeps a caller from reading numbers left by another link that used the same slot.
std::optional<LinkStatistics> NetworkUserDirectory::link_stats(std::int32_t link_slot,
                                                               std::int64_t link_id) const {
  const std::lock_guard lock(mutex_);
  const auto route = tables_.routes.find(link_slot);
  const auto stats = tables_.stats.find(link_slot);
  if (route == tables_.routes.end() || stats == tables_.stats.end() || route->second.link_id != link_id ||
      stats->second.link_id != link_id) {
    return std::nullopt;
  }
  return stats->second;
}

// Finds the entry by link and slot together, looking at the main entry first and then at the
// further terminals. The pointer refers into the tables, so it must not be used after the
// directory lock is released or after the entry's list changes.
NetworkUserView* NetworkUserDirectory::entry_on_link_locked(const std::string& key,
                                                           std::int64_t link_id,
                                                           std::int32_t link_slot) {
  if (const auto main = tables_.users.find(key);
      main != tables_.users.end() && main->second.link_id == link_id &&
      main->second.link_slot == link_slot) {
    return &main->second;
  }
  if (const auto further = tables_.terminals.find(key); further != tables_.terminals.end()) {
    for (NetworkUserView& candidate : further->second) {
      if (candidate.link_id == link_id && candidate.link_slot == link_slot) {
        return &candidate;
      }
    }
  }
  return nullptr;
}

// Under the directory lock: `change(entry)` for the entry of `nick` on that link, or
// `missing` when the link holds no such entry.
template <class Result, class Change>
Result NetworkUserDirectory::with_entry_on_link(std::string_view nick, std::int64_t link_id,
                                                std::int32_t link_slot, Result missing,
                                                Change&& change) {
  const std::string key = nick_key(nick);
  const std::lock_guard lock(mutex_);
  NetworkUserView* entry = entry_on_link_locked(key, link_id, link_slot);
  if (entry == nullptr) {
    return missing;
  }
  // `change` runs with the directory lock held and its result is returned by value, so callers get
  // a code or a copy and not a reference into the tables.
  return change(*entry);
}

// Stores the points and returns a copy of the updated entry, or nothing when the link has no such
// entry. The change counter moves on the first points an entry gets and on a new balance; a
// different second or third figure alone is stored without counting.
std::optional<NetworkUserView>
NetworkUserDirectory::apply_remote_points(std::string_view nick, std::int64_t link_id,
                                          std::int32_t link_slot, std::int64_t balance,
                                          std::int64_t second, std::int64_t third) {
  const std::lock_guard ownership(*ownership_);
  return with_entry_on_link(nick, link_id, link_slot, std::optional<NetworkUserView>(),
                            [&](NetworkUserView& entry) -> std::optional<NetworkUserView> {
                              if (!entry.has_points || entry.points_balance != balance) {
                                ++tables_.changes;
                              }
                              entry.has_points = true;
                              entry.points_balance = balance;
                              entry.points_second = second;
                              entry.points_third = third;
                              return entry;
                            });
}

// Sets one member of the entry, chosen by member pointer. Returns 0 if the entry is missing and 1
// if it was found, even when the value was already the same; only a real difference is counted as
// a change.
template <class T>
std::uint8_t NetworkUserDirectory::replace_on_link(std::string_view nick, std::int64_t link_id,
                                                   std::int32_t link_slot,
                                                   T NetworkUserView::*field, T value) {
  return with_entry_on_link(nick, link_id, link_slot, std::uint8_t{0}, [&](NetworkUserView& entry) {
    tables_.changes += replaced(entry.*field, value) ? 1 : 0;
    return std::uint8_t{1};
  });
}

std::uint8_t NetworkUserDirectory::set_remote_link_speed(std::string_view nick, std::int64_t link_id,
                                                         std::int32_t link_slot, std::uint8_t speed) {
  return replace_on_link(nick, link_id, link_slot, &NetworkUserView::link_speed, speed);
}

std::uint8_t NetworkUserDirectory::apply_remote_user_mode(std::string_view nick, std::int64_t link_id,
                                                          std::int32_t link_slot,
                                                          std::string_view mode_text) {
  return with_entry_on_link(
      nick, link_id, link_slot, std::uint8_t{0}, [&](NetworkUserView& entry) -> std::uint8_t {
        // The new mask is worked out from the current one and the entry's own level, then
        // compared, so a mode text with no effect still returns 1 but does not count as a change.
        const std::uint64_t next =
            protocol::apply_user_mode(entry.mode_mask, mode_text, is_moderator_or_above(entry.level));
        if (next != entry.mode_mask) {
          entry.mode_mask = next;
          ++tables_.changes;
        }
        return 1;
      });
}

// Sets the cloak to the given state, or flips it when `cloaked` is empty: a cloaked entry then
// becomes uncloaked. Unchanged comes without a view, Changed with a copy taken after the switch,
// and a missing entry gives the default outcome.
RemoteCloakOutcome NetworkUserDirectory::set_remote_cloak_state(std::string_view nick,
                                                                std::int64_t link_id,
                                                                std::int32_t link_slot,
                                                                std::optional<bool> cloaked) {
  return with_entry_on_link(
      nick, link_id, link_slot, RemoteCloakOutcome{},
      [&](NetworkUserView& entry) -> RemoteCloakOutcome {
        const bool next = cloaked.value_or(!entry.cloaked);
        if (entry.cloaked == next) {
          return RemoteCloakOutcome{RemoteCloakOutcome::Kind::Unchanged, std::nullopt};
        }
        entry.cloaked = next;
        ++tables_.changes;
        return RemoteCloakOutcome{RemoteCloakOutcome::Kind::Changed, entry};
      });
}

std::uint8_t NetworkUserDirectory::set_remote_data_port(std::string_view nick, std::int64_t link_id,
                                                        std::int32_t link_slot, std::uint16_t port) {
  return replace_on_link(nick, link_id, link_slot, &NetworkUserView::data_port, port);
}

std::uint8_t NetworkUserDirectory::set_remote_share_counts(std::string_view nick, std::int64_t link_id,
                                                           std::int32_t link_slot,
                                                           const std::array<std::int64_t, 4>& counts) {
  return with_entry_on_link(nick, link_id, link_slot, std::uint8_t{0},
                            [&](NetworkUserView& entry) -> std::uint8_t {
                              entry.share_counts = counts;
                              ++tables_.changes;
                              return 1;
                            });
}

// Merges a partial update: absent counters keep their stored value, while the link speed is
// overwritten every time. However many fields differ, the change counter rises by one at most.
std::uint8_t NetworkUserDirectory::apply_remote_state_update(std::string_view nick,
                                                             std::int64_t link_id,
                                                             std::int32_t link_slot,
                                                             const RemoteStateUpdate& update) {
  return with_entry_on_link(
      nick, link_id, link_slot, std::uint8_t{0}, [&](NetworkUserView& entry) -> std::uint8_t {
        bool changed = false;
        const auto store = [&changed](std::uint64_t& field,
                                      const std::optional<std::int32_t>& value) {
          if (!value) {
            return;
          }
          // The stored fields are unsigned, so a negative value is turned into 0; a plain cast of
          // -1 would give the largest 64-bit number.
          const std::uint64_t next = *value < 0 ? 0 : static_cast<std::uint64_t>(*value);
          changed = changed || field != next;
          field = next;
        };
        store(entry.transfers.total_uploads, update.total_uploads);
        store(entry.transfers.total_downloads, update.total_downloads);
        store(entry.transfers.current_uploads, update.current_uploads);
        store(entry.transfers.current_downloads, update.current_downloads);
        store(entry.shared_files, update.shared_files);
        changed = changed || entry.link_speed != update.link_speed;
        entry.link_speed = update.link_speed;
        if (changed) {
          ++tables_.changes;
        }
        return 1;
      });
}

// Returns 0 when switched, 1 when the entry is already in the wanted state, and 2 when it is
// missing or not in the expected state. With the entry unmuzzled and `muzzled` true, `expected`
// false gives 0 and `expected` true gives 2. The wanted state is tested first, so repeating a
// request gives 1 whatever was expected.
std::uint8_t NetworkUserDirectory::set_remote_muzzled(std::string_view nick, std::int64_t link_id,
                                                      std::int32_t link_slot, bool expected,
                                                      bool muzzled) {
  return with_entry_on_link(nick, link_id, link_slot, std::uint8_t{2},
                            [&](NetworkUserView& entry) -> std::uint8_t {
                              if (entry.muzzled == muzzled) {
                                return 1;
                              }
                              if (entry.muzzled != expected) {
                                return 2;
                              }
                              entry.muzzled = muzzled;
                              ++tables_.changes;
                              return 0;
                            });
}

// Marks each terminal of the nick, on whatever link, and returns how many were marked: a main
// entry with two further terminals gives 3, an unknown nick 0. The mark does not raise the change
// counter. Later updates for the same slot keep it through later_kill_mark.
std::size_t NetworkUserDirectory::mark_remote_user_killed(std::string_view nick,
                                                          std::chrono::steady_clock::time_point now) {
  const std::string key = nick_key(nick);
  const std::lock_guard lock(mutex_);
  std::size_t marked = 0;
  if (const auto main = tables_.users.find(key); main != tables_.users.end()) {
    main->second.killed_at = now;
    ++marked;
  }
  if (const auto further = tables_.terminals.find(key); further != tables_.terminals.end()) {
    for (NetworkUserView& entry : further->second) {
      entry.killed_at = now;
      ++marked;
    }
  }
  return marked;
}

std::uint8_t NetworkUserDirectory::set_remote_password(std::string_view nick, std::int64_t link_id,
                                                       std::int32_t link_slot,
                                                       std::string credential) {
  // Taken before with_entry_on_link takes the directory lock, in the same order as elsewhere.
  const std::lock_guard ownership(*ownership_);
  return with_entry_on_link(nick, link_id, link_slot, std::uint8_t{0},
                            [&](NetworkUserView& entry) -> std::uint8_t {
                              if (entry.legacy_password != credential) {
                                entry.legacy_password = std::move(credential);
                              }
                              ++tables_.changes;
                              return 1;
                            });
}

// Checks that the situation the request was based on still holds. A named actor must own its nick
// on the stated link and slot and still have the level `acting`; without an actor, `acting` is
// used as given. The target must be the main entry on its link and slot, so a further terminal
// does not match.
bool NetworkUserDirectory::level_change_matches_locked(
    const std::string& target_key, std::int64_t link_id, std::int32_t link_slot, UserLevel acting,
    const std::optional<RemoteActor>& actor) const {
  if (actor) {
    const NetworkUserView* entry =
        owned_main_entry(tables_, nick_key(actor->nick), actor->link_id, actor->link_slot);
    if (entry == nullptr || entry->level != acting) {
      return false;
    }
  }
  return owned_main_entry(tables_, target_key, link_id, link_slot) != nullptr;
}

// Runs the check and the change under one hold of both locks, so neither the actor's level nor the
// target's owner can change in between. `mismatch` is a parameter because the two callers number
// their results differently.
template <class Change>
std::uint8_t NetworkUserDirectory::change_remote_level(std::string_view target,
                                                       std::int64_t link_id, std::int32_t link_slot,
                                                       UserLevel acting,
                                                       const std::optional<RemoteActor>& actor,
                                                       std::uint8_t mismatch, Change&& change) {
  const std::string key = nick_key(target);
  const std::lock_guard ownership(*ownership_);
  const std::lock_guard lock(mutex_);
  if (!level_change_matches_locked(key, link_id, link_slot, acting, actor)) {
    return mismatch;
  }
  // `at` finds the entry because the check above has just confirmed a main entry under this key.
  return change(tables_.users.at(key));
}

// Returns 0 when the level was set, 1 when `acting` does not rank high enough, and 2 when actor,
// target or `expected` no longer match the tables. The acting level is measured against both the
// new level and the current one.
std::uint8_t NetworkUserDirectory::set_remote_level(std::string_view target, std::int64_t link_id,
                                                    std::int32_t link_slot, UserLevel expected,
                                                    UserLevel next, UserLevel acting,
                                                    const std::optional<RemoteActor>& actor) {
  // Depends on the arguments alone, so it is settled before any lock is taken.
  if (!is_moderator_or_above(acting) || !outranks(acting, next)) {
    return 1;
  }
  return change_remote_level(target, link_id, link_slot, acting, actor, 2,
                             [&](NetworkUserView& entry) -> std::uint8_t {
                               if (entry.level != expected) {
                                 return 2;
                               }
                               if (!outranks(acting, entry.level)) {
                                 return 1;
                               }
                               entry.level = next;
                               // As on the user's own server: below Moderator he
                               // cannot stay cloaked.
                               entry.cloaked = entry.cloaked && is_moderator_or_above(next);
                               ++tables_.changes;
                               return 0;
                             });
}

// Sets the target back to User. Returns 0 when done, 1 when it was User already, 2 when `acting`
// does not rank high enough, and 3 when actor or target no longer match. Rank is tested before the
// current level, so a caller without the rank gets 2 and not 1.
std::uint8_t NetworkUserDirectory::reset_remote_level(std::string_view target,
                                                      std::int64_t link_id, std::int32_t link_slot,
                                                      UserLevel acting,
                                                      const std::optional<RemoteActor>& actor) {
  if (!is_moderator_or_above(acting)) {
    return 2;
  }
  return change_remote_level(target, link_id, link_slot, acting, actor, 3,
                             [&](NetworkUserView& entry) -> std::uint8_t {
                               if (!outranks(acting, entry.level)) {
                                 return 2;
                               }
                               if (entry.level == UserLevel::User) {
                                 return 1;
                               }
                               entry.level = UserLevel::User;
                               // User lies below Moderator, so the cloak goes in any case;
                               // set_remote_level needs a condition because its new level may be
                               // high enough to keep it.
                               entry.cloaked = false;
                               ++tables_.changes;
                               return 0;
                             });
}

// Returns a copy of the nick keys whose main entry is owned over this link. Further terminals are
// not in the index, so a nick that is only a further terminal on the link is not listed.
std::vector<std::string> NetworkUserDirectory::users_of_link(std::int64_t link_id) const {
  const std::lock_guard lock(mutex_);
  const auto list = tables_.users_by_link.find(link_id);
  return list == tables_.users_by_link.end() ? std::vector<std::string>{} : list->second.keys();
}

// Looks through the entries that remote_user_entries returns for the nick and takes no lock
// itself. Returns 1 at the first entry on the link, else 0.
std::uint8_t NetworkUserDirectory::present_via_link(std::string_view nick,
                                                    std::int64_t link_id) const {
  for (const NetworkUserView& entry : remote_user_entries(nick)) {
    if (entry.link_id == link_id) {
      return 1;
    }
  }
  return 0;
}

// Returns the figures kept from removed entries of the nick, with the user's current ones merged
// in if `include_own` is set. The result is empty only when nothing was kept and `include_own` is
// false.
std::optional<RemoteTransferFigures>
NetworkUserDirectory::transfer_totals_of(const NetworkUserView& user, bool include_own) const {
  std::optional<RemoteTransferFigures> totals;
  {
    const std::lock_guard lock(mutex_);
    if (const auto kept = tables_.totals.find(nick_key(user.name)); kept != tables_.totals.end()) {
      totals = kept->second;
    }
  }
  // Needs no lock: the kept figures were copied out above, and `user` is the caller's view.
  if (include_own) {
    totals = totals ? merge_transfer_figures(*totals, user.transfers) : user.transfers;
  }
  return totals;
}

} // namespace kestrum
