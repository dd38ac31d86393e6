/*
 * Answers queries about users on linked servers by copying entries out of tables_ under the
 * directory mutex, so a caller gets values of its own and not references into the tables. Lookups
 * by nick first turn it into a key with nick_key, while the transfer calls take a ready-made key
 * and use it as it stands. A nick can have one main entry and several further ones, and each query
 * decides whether it reads just the main entry or combines them. Where local sessions matter, the
 * weak registry pointer is locked under registry_mutex_ and the registry is then called with
 * neither mutex held. The two transfer calls that change data touch just the kept totals and raise
 * the change counter that snapshots carry as their revision.
 */
#include "delivery/directory/network_user_directory.hpp"

#include <algorithm>
#include <cassert>
#include <shared_mutex>
#include <utility>

#include "core/saturating_count.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

// Running transfers are added up, since each entry counts its own, while lifetime totals take the
// larger side so that two reports of one user's history are not counted twice. Entries with 2 and
// 1 current downloads and totals of 10 and 7 merge to 3 current and a total of 10.
RemoteTransferFigures merge_transfer_figures(const RemoteTransferFigures& left,
                                             const RemoteTransferFigures& right) {
  RemoteTransferFigures merged;
  merged.current_downloads = saturating_add(left.current_downloads, right.current_downloads);
  merged.current_uploads = saturating_add(left.current_uploads, right.current_uploads);
  merged.total_downloads = std::max(left.total_downloads, right.total_downloads);
  merged.total_uploads = std::max(left.total_uploads, right.total_uploads);
  if (left.carried && right.carried) {
    merged.carried = merge_carried_figures(*left.carried, *right.carried);
  } else {
    // At most one side has carried figures here, so that side is taken unchanged; when neither has
    // them the result stays empty.
    merged.carried = left.carried ? left.carried : right.carried;
  }
  return merged;
}

// ownership_ is never null after this, so code that locks it needs no check. A directory built
// without a lock gets a private mutex, which orders nothing against logins.
NetworkUserDirectory::NetworkUserDirectory(std::shared_ptr<std::mutex> ownership_lock)
    : ownership_(ownership_lock ? std::move(ownership_lock) : std::make_shared<std::mutex>()) {}

void NetworkUserDirectory::set_session_registry(std::weak_ptr<const SessionRegistry> registry) {
  const std::lock_guard lock(registry_mutex_);
  // The flag is separate from the pointer because an expired weak_ptr looks the same as one never
  // set. Even an empty first registry therefore blocks later ones.
  if (!registry_set_) {
    registry_ = std::move(registry);
    registry_set_ = true;
  }
}

std::optional<NetworkUserView>
NetworkUserDirectory::lookup_network_user(std::string_view nick) const {
  const std::string key = nick_key(nick);
  std::optional<NetworkUserView> view;
  {
    const std::shared_lock lock(mutex_);
    const auto found = tables_.users.find(key);
    if (found == tables_.users.end()) {
      return std::nullopt;
    }
    // The entry is copied while the lock is held; the merges below change this copy and leave the
    // tables as they are.
    view = found->second;
    const auto further = tables_.terminals.find(key);
    const auto kept = tables_.totals.find(key);
    if (further != tables_.terminals.end() || kept != tables_.totals.end()) {
      if (further != tables_.terminals.end()) {
        for (const NetworkUserView& entry : further->second) {
          view->transfers = merge_transfer_figures(view->transfers, entry.transfers);
        }
      }
      if (kept != tables_.totals.end()) {
        view->transfers = merge_transfer_figures(view->transfers, kept->second);
      }
    }
  }
  // The local figures are read with the directory lock released.
  std::shared_ptr<const SessionRegistry> registry;
  {
    const std::lock_guard lock(registry_mutex_);
    registry = registry_.lock();
  }
  // Once the registry has been destroyed the pointer is null, and the view goes out with the
  // remote figures alone.
  if (registry) {
    if (const std::optional<SessionSnapshot> local = registry->snapshot_by_username(key)) {
      // The session can end between the two registry calls, so the figures are checked on their
      // own even though the snapshot was found.
      if (const std::optional<ShareFigures> figures = registry->share_figures_of(local->handle)) {
        view->shared_files = saturating_add(view->shared_files, figures->files);
        // An absent byte figure counts as 0 here, so it becomes present once local figures are
        // added. Without local figures it stays absent.
        view->shared_bytes = saturating_add(view->shared_bytes.value_or(0), figures->bytes);
      }
    }
  }
  return view;
}

std::optional<NetworkUserView>
NetworkUserDirectory::lookup_network_user_location(std::string_view nick) const {
  const std::string key = nick_key(nick);
  const std::shared_lock lock(mutex_);
  const auto found = tables_.users.find(key);
  if (found == tables_.users.end() || found->second.suppressed) {
    return std::nullopt;
  }
  return found->second;
}

std::vector<NetworkUserView>
NetworkUserDirectory::remote_user_entries(std::string_view nick) const {
  std::vector<NetworkUserView> entries;
  // Every login asks; while no link ever brought a user there is nothing to look up.
  if (!may_hold_remote_users()) {
    return entries;
  }
  const std::string key = nick_key(nick);
  // Both tables are read under one hold of the lock. With two separate holds, a promotion in
  // between could make a further entry appear twice or not at all.
  const std::shared_lock lock(mutex_);
  if (const auto main = tables_.users.find(key); main != tables_.users.end()) {
    entries.push_back(main->second);
  }
  if (const auto further = tables_.terminals.find(key); further != tables_.terminals.end()) {
    entries.insert(entries.end(), further->second.begin(), further->second.end());
  }
  return entries;
}

RemoteEntryRoutes NetworkUserDirectory::remote_entry_routes(std::string_view nick) const {
  RemoteEntryRoutes routes;
  if (!may_hold_remote_users()) {
    return routes;
  }
  const std::string key = nick_key(nick);
  // Copies just the fields needed for routing, which spares the caller full NetworkUserView
  // copies. The routes come in the same order as in remote_user_entries, main entry first.
  const auto add = [&routes](const NetworkUserView& entry) {
    routes.push_back(RemoteEntryRoute{entry.name, entry.level, entry.link_id, entry.link_slot});
  };
  const std::shared_lock lock(mutex_);
  if (const auto main = tables_.users.find(key); main != tables_.users.end()) {
    add(main->second);
  }
  if (const auto further = tables_.terminals.find(key); further != tables_.terminals.end()) {
    std::ranges::for_each(further->second, add);
  }
  return routes;
}

bool NetworkUserDirectory::may_hold_remote_users() const noexcept {
  // The acquire load pairs with the release store in note_remote_entry_locked. False is an answer
  // for this moment only: an insert may follow at once.
  if (remote_users_seen_.load(std::memory_order_acquire)) {
    return true;
  }
#ifndef NDEBUG
  {
    // In a debug build this takes the directory mutex, so the method must not be called by a
    // thread that already holds it.
    const std::lock_guard lock(mutex_);
    // The flag is read again because an insert may have raised it between the first load and the
    // lock. Relaxed order is enough here, as the mutex already orders this read against inserts.
    assert(remote_users_seen_.load(std::memory_order_relaxed) || (tables_.users.empty() && tables_.terminals.empty()));
  }
#endif
  return false;
}

std::optional<LinkRoute> NetworkUserDirectory::route_for_link(std::int32_t link_slot) const {
  const std::shared_lock lock(mutex_);
  const auto found = tables_.routes.find(link_slot);
  return found == tables_.routes.end() ? std::nullopt : std::optional(found->second);
}

std::vector<RemoteLocation> NetworkUserDirectory::remote_locations(std::string_view nick) const {
  std::vector<RemoteLocation> locations;
  // Iterates over a copy, so the directory lock is already released while the locations are built.
  for (const NetworkUserView& entry : remote_user_entries(nick)) {
    RemoteLocation location;
    location.link_id = entry.link_id;
    location.client = entry.client;
    location.port = entry.data_port;
    location.link_slot = entry.link_slot;
    location.terminal = entry.terminal;
    location.login_time = entry.login_time;
    // Zero means no published address, and location.address then stays unset.
    if (entry.ipv4_address != 0) {
      IpAddress address;
      // The protocol's number holds the first octet in its lowest byte.
      for (std::size_t i = 0; i < 4; ++i) {
        // For 0x0100007F the shifts by 0, 8, 16 and 24 give 127, 0, 0 and 1, which is 127.0.0.1.
        address.octets[i] = static_cast<std::uint8_t>(entry.ipv4_address >> (8 * i));
      }
      location.address = address;
    }
    locations.push_back(std::move(location));
  }
  return locations;
}

UserPresence NetworkUserDirectory::find_user_presence(std::string_view nick) const {
  std::shared_ptr<const SessionRegistry> registry;
  {
    const std::lock_guard lock(registry_mutex_);
    registry = registry_.lock();
  }
  const std::string key = nick_key(nick);
  // The local check comes first, so a nick known both here and on a link is reported as Local. The
  // two checks are made under different locks and are not one atomic observation.
  if (registry && registry->snapshot_by_username(key)) {
    return UserPresence{UserPresence::Kind::Local, 0};
  }
  const std::lock_guard lock(mutex_);
  if (const auto owner = tables_.owners.find(key); owner != tables_.owners.end()) {
    return UserPresence{UserPresence::Kind::Remote, owner->second.link_id};
  }
  return UserPresence{};
}

std::optional<UserLevel> NetworkUserDirectory::remote_user_level(std::string_view nick) const {
  const std::string key = nick_key(nick);
  const std::lock_guard lock(mutex_);
  // Just the main entry counts; levels on further terminals are not consulted, and a suppressed
  // entry still answers.
  const auto found = tables_.users.find(key);
  return found == tables_.users.end() ? std::nullopt : std::optional(found->second.level);
}

std::uint64_t NetworkUserDirectory::terminal_high_mark(std::string_view nick) const {
  std::optional<std::uint64_t> highest;
  for (const NetworkUserView& entry : remote_user_entries(nick)) {
    highest = std::max(highest.value_or(0), entry.terminal);
  }
  // Terminals 0 and 4 give 5. A single entry with terminal 0 gives 1, which keeps it distinct from
  // the 0 for a nick without entries.
  return highest ? saturating_add(*highest, 1) : 0;
}

std::optional<NetworkUserView> NetworkUserDirectory::lookup_terminal_user(std::string_view nick,
                                                                         std::int32_t link_slot) const {
  const std::string key = nick_key(nick);
  const std::lock_guard lock(mutex_);
  if (const auto further = tables_.terminals.find(key); further != tables_.terminals.end()) {
    for (const NetworkUserView& entry : further->second) {
      if (entry.link_slot == link_slot) {
        return entry;
      }
    }
  }
  // The main entry is returned without comparing its slot, so the result's link_slot can differ
  // from the one asked for.
  if (const auto main = tables_.users.find(key); main != tables_.users.end()) {
    return main->second;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, NetworkUserView>> NetworkUserDirectory::users_snapshot() const {
  const std::lock_guard lock(mutex_);
  return {tables_.users.begin(), tables_.users.end()};
}

std::vector<LinkRoute> NetworkUserDirectory::link_routes_sorted() const {
  std::vector<LinkRoute> routes;
  const std::lock_guard lock(mutex_);
  routes.reserve(tables_.routes.size());
  // The table is a std::map keyed by slot, so plain iteration already yields slot order and no
  // sort is needed.
  for (const auto& [slot, route] : tables_.routes) {
    routes.push_back(route);
  }
  return routes;
}

RemoteUsersSnapshot
NetworkUserDirectory::remote_users_snapshot(const std::set<std::int64_t>& excluded) const {
  RemoteUsersSnapshot snapshot;
  const std::lock_guard lock(mutex_);
  snapshot.users.reserve(tables_.users.size());
  // Going through the per-link index lets an excluded link be skipped whole, without testing each
  // of its users.
  for (const auto& [link_id, keys] : tables_.users_by_link) {
    if (excluded.contains(link_id)) {
      continue;
    }
    for (const std::string& key : keys) {
      // An index entry without its user is passed over, not an error.
      if (const auto found = tables_.users.find(key); found != tables_.users.end()) {
        snapshot.users.push_back(found->second);
      }
    }
  }
  for (const auto& [key, further] : tables_.terminals) {
    for (const NetworkUserView& user : further) {
      // Further entries are tested by their own link id, because a nick's main entry may belong to
      // an excluded link while another of its entries does not.
      if (!excluded.contains(user.link_id)) {
        snapshot.users.push_back(user);
      }
    }
  }
  // Read under the same lock as the users, so the revision describes exactly this list and can be
  // compared with change_counter later.
  snapshot.revision = tables_.changes;
  return snapshot;
}

std::uint64_t NetworkUserDirectory::change_counter() const {
  const std::lock_guard lock(mutex_);
  return tables_.changes;
}

LinkShareTotals NetworkUserDirectory::sum_link_share_totals() const {
  LinkShareTotals totals;
  const std::lock_guard lock(mutex_);
  for (const auto& [slot, stats] : tables_.stats) {
    totals.bytes = saturating_add(totals.bytes, stats.bytes);
    // The cast keeps the 32 bits as they are, so a figure of -1 enters as 4294967295, whereas
    // link_share_sums counts it as 0.
    totals.users += static_cast<std::uint32_t>(stats.users);
    totals.files += static_cast<std::uint32_t>(stats.files);
    totals.third += static_cast<std::uint32_t>(stats.third);
  }
  return totals;
}

LinkShareSums NetworkUserDirectory::link_share_sums() const {
  // Negative figures are raised to 0 before widening; cast directly, -1 would become the largest
  // 64-bit value and saturate the sum.
  const auto figure = [](std::int32_t value) {
    return static_cast<std::uint64_t>(std::max<std::int32_t>(value, 0));
  };
  LinkShareSums sums;
  const std::lock_guard lock(mutex_);
  for (const auto& [slot, stats] : tables_.stats) {
    sums.users = saturating_add(sums.users, figure(stats.users));
    sums.files = saturating_add(sums.files, figure(stats.files));
    sums.bytes = saturating_add(sums.bytes, stats.bytes);
  }
  return sums;
}

std::vector<std::pair<std::int32_t, LinkStatistics>> NetworkUserDirectory::link_statistics() const {
  const std::lock_guard lock(mutex_);
  return {tables_.stats.begin(), tables_.stats.end()};
}

std::vector<LinkedServerStatistics> NetworkUserDirectory::linked_server_statistics() const {
  std::vector<LinkedServerStatistics> servers;
  const std::lock_guard lock(mutex_);
  for (const auto& [slot, stats] : tables_.stats) {
    const auto route = tables_.routes.find(slot);
    // A slot's route and statistics are written separately and can name different links. If slot 3
    // has a route of link 11 but statistics of link 10, it is left out, so one server's name is
    // not shown with another's figures.
    if (route != tables_.routes.end() && route->second.link_id == stats.link_id) {
      servers.push_back({.link_slot = slot, .name = route->second.first_text, .stats = stats});
    }
  }
  return servers;
}

std::optional<CarriedTransferRecord>
NetworkUserDirectory::carried_transfer_lookup(std::string_view username_key) {
  const std::lock_guard lock(mutex_);
  const auto found = tables_.totals.find(std::string(username_key));
  if (found == tables_.totals.end()) {
    return std::nullopt;
  }
  const RemoteTransferFigures& kept = found->second;
  // Totals can be kept without carried figures, in which case default ones stand in for them. The
  // record stays in the table until clear_carried_transfer removes it.
  return CarriedTransferRecord{kept.carried.value_or(CarriedTransferFigures{}), kept.total_downloads,
                               kept.total_uploads};
}

std::optional<NetworkUserTransferView>
NetworkUserDirectory::network_user_transfer_view(std::string_view username_key) {
  const std::string key(username_key);
  const std::lock_guard lock(mutex_);
  const auto found = tables_.users.find(key);
  if (found == tables_.users.end()) {
    return std::nullopt;
  }
  // Starts from a copy of the main entry's figures and folds in the further entries. Kept totals
  // are not merged, unlike in lookup_network_user, because just current transfers are answered.
  RemoteTransferFigures figures = found->second.transfers;
  if (const auto further = tables_.terminals.find(key); further != tables_.terminals.end()) {
    for (const NetworkUserView& entry : further->second) {
      figures = merge_transfer_figures(figures, entry.transfers);
    }
  }
  return NetworkUserTransferView{figures.current_downloads, figures.current_uploads};
}

bool NetworkUserDirectory::carry_local_transfer(std::string_view username_key,
                                                const CarriedTransferRecord& local) {
  const std::lock_guard lock(mutex_);
  // Indexing creates a default record for a key without one, so first-time and repeated carries
  // take the same path.
  RemoteTransferFigures& kept = tables_.totals[std::string(username_key)];
  kept.carried = kept.carried ? merge_carried_figures(*kept.carried, local.carried) : local.carried;
  // Taking the maximum means that carrying the same totals again leaves them unchanged.
  kept.total_downloads = std::max(kept.total_downloads, local.total_downloads);
  kept.total_uploads = std::max(kept.total_uploads, local.total_uploads);
  ++tables_.changes;
  return false;
}

bool NetworkUserDirectory::clear_carried_transfer(std::string_view username_key) {
  const std::lock_guard lock(mutex_);
  // The counter is raised just when a record was really erased, so clearing an unknown key does
  // not look like a change.
  if (tables_.totals.erase(std::string(username_key)) != 0) {
    ++tables_.changes;
  }
  return false;
}

} // namespace kestrum
