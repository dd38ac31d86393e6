/*
 * Finds where a user can be reached, here or behind a link, and holds the state that delivery
 * shares. The lookups turn a nick into a registry key and ask the local registry first; only when
 * it has no session do they ask the directory for a remote entry. Some also need the route of the
 * entry's link, and then a user whose link has no route counts as not found. Collecting delivery
 * targets differs: it joins local and remote places instead of choosing one.
 */
#include "delivery/egress/user_egress.hpp"

#include <utility>

#include "delivery/egress/linked_reply_tables.hpp"
#include "delivery/egress/return_route_table.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

std::string_view egress_outcome_name(EgressOutcome outcome) noexcept {
  switch (outcome) {
  case EgressOutcome::Local:
    return "Local";
  case EgressOutcome::Linked:
    return "Linked";
  case EgressOutcome::Offline:
    return "Offline";
  case EgressOutcome::Unavailable:
    return "Unavailable";
  case EgressOutcome::PayloadTooLarge:
    return "PayloadTooLarge";
  }
  // Reached only by a value outside the enumerators.
  return "Unavailable";
}

// Folds the outcomes of several deliveries into one, with Local above Linked and both above the
// failures. Among failures the first one other than Offline stays: Unavailable then
// PayloadTooLarge gives Unavailable, and the reverse order gives PayloadTooLarge. Offline gives
// way to whatever follows, so it can serve as the starting value.
EgressOutcome merge_egress_outcomes(EgressOutcome running, EgressOutcome next) noexcept {
  if (running == EgressOutcome::Local || next == EgressOutcome::Local) {
    return EgressOutcome::Local;
  }
  if (running == EgressOutcome::Linked || next == EgressOutcome::Linked) {
    return EgressOutcome::Linked;
  }
  return running == EgressOutcome::Offline ? next : running;
}

UserLocation local_location_of(SessionSnapshot snapshot, std::string username_key) {
  // Copied first, because the braces below are evaluated left to right and the snapshot has been
  // moved from by the time the handle is placed.
  const SessionHandle handle = snapshot.handle;
  return LocalUserLocation{std::move(snapshot), std::move(username_key), handle};
}

UserLocation remote_location_of(const NetworkUserView& entry) {
  return RemoteUserLocation{entry.name, entry.link_id, entry.link_slot};
}

// Without a table passed in, this object creates its own. Slot, table and plumbing sit behind
// shared pointers, so what is installed or recorded through one copy is seen by the others.
UserEgress::UserEgress(std::shared_ptr<SessionRegistry> registry,
                       std::shared_ptr<const UserDirectory> directory, std::size_t max_payload,
                       std::shared_ptr<ReturnRouteTable> return_routes)
    : registry_(std::move(registry)), directory_(std::move(directory)),
      link_slot_(std::make_shared<LinkEgressSlot>()),
      return_routes_(return_routes ? std::move(return_routes)
                                   : std::make_shared<ReturnRouteTable>()),
      plumbing_(std::make_shared<LinkedReplyPlumbing>()),
      max_payload_(max_payload) {}

// Const because it changes the shared slot and not this object, so a holder of a const reference
// can install the egress too.
void UserEgress::install_link_egress(std::weak_ptr<LinkEgress> egress) const {
  std::weak_ptr<LinkEgress> previous;
  {
    const std::lock_guard lock(link_slot_->mutex);
    previous = std::exchange(link_slot_->egress, std::move(egress));
  }
  // `previous` is released here, outside the slot's lock.
}

std::shared_ptr<LinkEgress> UserEgress::link_egress() const {
  const std::lock_guard lock(link_slot_->mutex);
  // The returned pointer keeps the egress alive while the caller uses it, even if another is
  // installed meanwhile. It is null when none was installed or the installed one is gone.
  return link_slot_->egress.lock();
}

namespace {

LocatedUser local_user(SessionSnapshot snapshot, std::string key) {
  LocatedUser user;
  // Level and nick are copied out before the snapshot is moved into the location.
  user.level = snapshot.identity.level;
  user.nick = snapshot.identity.name;
  user.location = local_location_of(std::move(snapshot), std::move(key));
  return user;
}

LocatedUser remote_user(const NetworkUserView& entry) {
  return LocatedUser{entry.level, entry.name, remote_location_of(entry)};
}

std::optional<NetworkUserView> remote_main_entry(const UserEgress& egress, std::string_view nick) {
  const UserDirectory* directory = egress.directory();
  if (directory == nullptr) {
    return std::nullopt;
  }
  return directory->lookup_network_user_location(nick);
}

std::optional<LinkRoute> route_of(const UserEgress& egress, std::int32_t link_slot) {
  const UserDirectory* directory = egress.directory();
  return directory == nullptr ? std::nullopt : directory->route_for_link(link_slot);
}

} // namespace

std::optional<LocatedUser> locate_user(const UserEgress& egress, std::string_view nick) {
  std::string key = nick_key(nick);
  // A session here wins over a remote entry of the same nick. The registry is asked by key, the
  // directory by the nick as given.
  if (std::optional<SessionSnapshot> local = egress.registry().snapshot_by_username(key)) {
    return local_user(std::move(*local), std::move(key));
  }
  if (const std::optional<NetworkUserView> entry = remote_main_entry(egress, nick)) {
    return remote_user(*entry);
  }
  return std::nullopt;
}

std::optional<ResolvedUser> resolve_user_location(const UserEgress& egress, std::string_view nick) {
  std::optional<LocatedUser> user = locate_user(egress, nick);
  if (!user) {
    return std::nullopt;
  }
  if (const auto* local = std::get_if<LocalUserLocation>(&user->location)) {
    // Taken before `user` is moved, since `local` points into it.
    const std::uint8_t encoding = local->snapshot.identity.text_encoding;
    return ResolvedUser{std::move(*user), encoding};
  }
  const auto& remote = std::get<RemoteUserLocation>(user->location);
  const std::optional<LinkRoute> route = route_of(egress, remote.link_slot);
  // Stricter than locate_user: without the link's route the encoding is unknown, so the user is
  // reported as not found.
  if (!route) {
    return std::nullopt;
  }
  return ResolvedUser{std::move(*user), route->text_encoding};
}

std::optional<OnlineUser> find_online_user(const UserEgress& egress, std::string_view nick) {
  std::string key = nick_key(nick);
  if (std::optional<SessionSnapshot> local = egress.registry().snapshot_by_username(key)) {
    // Read before the snapshot is moved into the result.
    const std::uint8_t speed = local->identity.link_speed;
    return OnlineUser{local_user(std::move(*local), std::move(key)), speed};
  }
  if (const std::optional<NetworkUserView> entry = remote_main_entry(egress, nick)) {
    return OnlineUser{remote_user(*entry), entry->link_speed};
  }
  return std::nullopt;
}

std::optional<PrivateMessageRoute> resolve_private_message_route(const UserEgress& egress,
                                                                 std::string_view nick) {
  std::string key = nick_key(nick);
  if (std::optional<SessionSnapshot> local = egress.registry().snapshot_by_username(key)) {
    // The single snapshot supplies identity, encoding and cloak, but refusal depends on all
    // terminals of the user.
    const std::vector<SessionSnapshot> terminals = egress.registry().snapshots_by_username(key);
    bool any_live = false;
    bool all_refuse = true;
    for (const SessionSnapshot& terminal : terminals) {
      // A terminal without a live flag, or with the flag cleared, has no say in whether messages
      // are refused.
      if (!terminal.alive || !terminal.alive->load(std::memory_order_acquire)) {
        continue;
      }
      any_live = true;
      all_refuse = all_refuse && (terminal.identity.mode_mask & protocol::kUserModeMsg) != 0;
    }
    PrivateMessageRoute route;
    route.text_encoding = local->identity.text_encoding;
    route.cloaked = local->identity.cloaked;
    // One live terminal that accepts is enough: with two live terminals and one refusing, this is
    // false. `any_live` is needed because `all_refuse` starts true and would stay so with no live
    // terminal.
    route.refuses_messages = any_live && all_refuse;
    route.user = local_user(std::move(*local), std::move(key));
    return route;
  }
  return resolve_remote_private_message_route(egress, nick);
}

// Looks only at the directory, so a caller can get the remote route even when the user also has a
// session here.
std::optional<PrivateMessageRoute> resolve_remote_private_message_route(const UserEgress& egress,
                                                                        std::string_view nick) {
  const std::optional<NetworkUserView> entry = remote_main_entry(egress, nick);
  if (!entry) {
    return std::nullopt;
  }
  // Fetched before the route is filled, because it supplies the encoding and is then moved into
  // the result.
  std::optional<LinkRoute> link_route = route_of(egress, entry->link_slot);
  if (!link_route) {
    return std::nullopt;
  }
  PrivateMessageRoute route;
  route.user = remote_user(*entry);
  route.text_encoding = link_route->text_encoding;
  route.refuses_messages = (entry->mode_mask & protocol::kUserModeMsg) != 0;
  route.cloaked = entry->cloaked;
  route.link_route = std::move(link_route);
  return route;
}

// Two live terminals and one remote entry give three targets, terminals first. Remote entries are
// added without checking that their link has a route, and a user found nowhere gives an empty
// list.
std::vector<UserLocation> collect_user_delivery_targets(const UserEgress& egress,
                                                        std::string_view nick) {
  std::vector<UserLocation> targets;
  const std::string key = nick_key(nick);
  for (SessionSnapshot& terminal : egress.registry().snapshots_by_username(key)) {
    if (terminal.alive && terminal.alive->load(std::memory_order_acquire)) {
      targets.push_back(local_location_of(std::move(terminal), key));
    }
  }
  if (const UserDirectory* directory = egress.directory()) {
    for (const NetworkUserView& entry : directory->remote_user_entries(nick)) {
      targets.push_back(remote_location_of(entry));
    }
  }
  return targets;
}

} // namespace kestrum
