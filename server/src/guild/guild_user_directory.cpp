/*
 * Keeps the users of attached guild peers and answers by which name each can be reached. A session
 * first attaches its peer, which gives it an empty table; announcements then add, update or
 * replace users, and a removal or the detach takes them out. Both indexes store a peer key and a
 * nick key, not pointers, so a lookup goes from name key to peer to user, and a reference with no
 * user behind it reads as unknown. Whatever changes a user's names must change the indexes under
 * the same lock, which is why records are unindexed before they are moved or erased.
 */
#include "guild/guild_user_directory.hpp"

#include <algorithm>
#include <utility>

#include "protocol/guild/guild_names.hpp"
#include "registry/session_record.hpp"

namespace kestrum {

std::string suffixed_name(std::string_view nick, std::string_view suffix) {
  std::string name;
  name.reserve(nick.size() + suffix.size() + 2);
  name.append(nick).append("(").append(suffix).append(")");
  return name;
}

namespace {

// The view points into one of the two arguments, so it must not outlive the peer's record.
// attach_peer turns an empty abbreviation into none, so one that is present has text.
std::string_view qualified_suffix(const std::optional<std::string>& abbreviation,
                                  const std::string& registered_name) {
  return abbreviation ? std::string_view(*abbreviation) : std::string_view(registered_name);
}

GuildUser user_from_announce(std::string peer_key, const protocol::GuildUserAnnounce& announce) {
  GuildUser user;
  user.home_peer = std::move(peer_key);
  user.nick = announce.nick;
  user.client = announce.client;
  // A negative time is stored as 0. upsert_peer_user compares these stored values, so
  // announcements with -5 and 0 count as the same login.
  user.login_time = static_cast<std::uint64_t>(std::max<std::int64_t>(announce.login_time, 0));
  user.shared_files = announce.files;
  user.flags = announce.flags;
  user.level = static_cast<std::uint8_t>(announce.level);
  user.speed = announce.speed;
  return user;
}

// A copy of the user `nick` of the peer `peer_key` (only while the peer is of
// `generation`, when one is given); none when the peer or the user is not there.
template <class Peers>
std::optional<GuildUser> stored_peer_user(const Peers& peers, std::string_view peer_key,
                                          std::optional<std::uint64_t> generation, std::string_view nick) {
  const auto peer = peers.find(peer_key);
  if (peer == peers.end() || (generation && peer->second.generation != *generation)) {
    return std::nullopt;
  }
  const auto stored = peer->second.users.find(nick_key(nick));
  if (stored == peer->second.users.end()) {
    return std::nullopt;
  }
  return stored->second;
}

} // namespace

GuildPresence::PeerPresence* GuildPresence::peer_of(std::string_view peer_key, std::uint64_t generation) {
  const auto found = peers_.find(peer_key);
  if (found == peers_.end() || found->second.generation != generation) {
    return nullptr;
  }
  return &found->second;
}

// The pointer leads into the peer's table, so callers copy the user or finish with it before they
// release the lock.
const GuildUser* GuildPresence::resolve(const Index& index, std::string_view key) const {
  const auto hit = index.find(key);
  if (hit == index.end()) {
    return nullptr;
  }
  const auto peer = peers_.find(hit->second.first);
  if (peer == peers_.end()) {
    return nullptr;
  }
  const auto user = peer->second.users.find(hit->second.second);
  return user == peer->second.users.end() ? nullptr : &user->second;
}

// Drops the user's keys, but only where they still point at this user: a qualified key
// may have been taken over by a later user.
void GuildPresence::unindex(const GuildUser& user) {
  const std::string own_key = nick_key(user.nick);
  const auto drop = [&](Index& index, const std::optional<std::string>& name) {
    if (!name) {
      return;
    }
    const auto hit = index.find(nick_key(*name));
    // Two peers may share the abbreviation KS and each announce Bob: the later "bob(ks)" entry
    // then names the second peer. When the first Bob goes, this test leaves that entry alone.
    if (hit != index.end() && hit->second.first == user.home_peer && hit->second.second == own_key) {
      index.erase(hit);
    }
  };
  drop(visible_index_, user.visible_name);
  drop(qualified_index_, user.qualified_name);
}

std::optional<std::string> GuildPresence::choose_visible_name(std::string_view nick, bool force_suffix,
                                                              const PeerPresence& peer,
                                                              const NameTakenTest& taken,
                                                              std::string_view excluded_key) const {
  // A candidate must be absent from both indexes and from the caller's names. The excluded key
  // lifts just the qualified check, so a demoted user may take its own "Bob(KS)", but not if some
  // user already shows that name.
  const auto free = [&](std::string_view key) {
    if (visible_index_.contains(key)) {
      return false;
    }
    if (key != excluded_key && qualified_index_.contains(key)) {
      return false;
    }
    return !taken(key);
  };
  if (!force_suffix && free(nick_key(nick))) {
    return std::string(nick);
  }
  if (peer.abbreviation) {
    std::string candidate = suffixed_name(nick, *peer.abbreviation);
    if (free(nick_key(candidate))) {
      return candidate;
    }
  }
  std::string candidate = suffixed_name(nick, peer.registered_name);
  if (free(nick_key(candidate))) {
    return candidate;
  }
  return std::nullopt;
}

std::vector<GuildUser> GuildPresence::attach_peer(std::string_view peer_key, std::string registered_name,
                                                  std::optional<std::string> abbreviation,
                                                  std::uint64_t generation) {
  // Left as an empty string it would win over the registered name and produce names such as
  // "Bob()".
  if (abbreviation && abbreviation->empty()) {
    abbreviation.reset();
  }
  std::lock_guard lock(mutex_);
  std::vector<GuildUser> removed;
  auto found = peers_.find(peer_key);
  if (found == peers_.end()) {
    found = peers_.emplace(std::string(peer_key), PeerPresence{}).first;
  } else if (found->second.generation > generation) {
    // A session that lost to a later one of the same peer can get here after the winner
    // did (the two register in one order and reach this in the other): the winner's table
    // stays, or the loser's end would take it away.
    return removed;
  } else {
    removed.reserve(found->second.users.size());
    for (auto& [key, user] : found->second.users) {
      // unindex reads the nick, home peer and names, so it has to run before the record is moved
      // out.
      unindex(user);
      removed.push_back(std::move(user));
    }
  }
  // Also runs when the generation equals the stored one, as only a later stored generation is
  // kept. It discards the moved-from records, whose index entries are gone by now.
  found->second = PeerPresence{std::move(registered_name), std::move(abbreviation), generation, {}};
  return removed;
}

std::vector<GuildUser> GuildPresence::detach_peer(std::string_view peer_key, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  const auto found = peers_.find(peer_key);
  if (found == peers_.end() || found->second.generation != generation) {
    return {};
  }
  std::vector<GuildUser> removed;
  removed.reserve(found->second.users.size());
  for (auto& [key, user] : found->second.users) {
    unindex(user);
    removed.push_back(std::move(user));
  }
  peers_.erase(found);
  return removed;
}

GuildUpsertOutcome GuildPresence::upsert_peer_user(std::string_view peer_key, std::uint64_t generation,
                                                   const protocol::GuildUserAnnounce& announce,
                                                   bool force_suffix, const NameTakenTest& taken) {
  std::lock_guard lock(mutex_);
  PeerPresence* peer = peer_of(peer_key, generation);
  if (peer == nullptr) {
    return {};
  }
  std::string key = nick_key(announce.nick);
  GuildUser user = user_from_announce(std::string(peer_key), announce);
  std::optional<GuildUser> old_user;
  if (const auto stored = peer->users.find(key); stored != peer->users.end()) {
    // The table key is lower case, so "Bob" and "bob" share a slot, but the spelling goes into the
    // names: a change from one to the other has to take the replace path. On a match the index
    // keys stay valid, and neither `force_suffix` nor `taken` is consulted.
    if (stored->second.login_time == user.login_time && stored->second.nick == announce.nick) {
      user.visible_name = stored->second.visible_name;
      user.qualified_name = stored->second.qualified_name;
      GuildUser before = std::exchange(stored->second, user);
      return {GuildUpsertOutcome::Kind::Updated, std::move(before), std::move(user)};
    }
    // The old names are released before new ones are chosen, or the user would collide with its
    // own earlier record and be given a suffix.
    unindex(stored->second);
    old_user = std::move(stored->second);
    peer->users.erase(stored);
  }
  // Chosen before this user's qualified name is indexed below. In the other order "Bob(KS)" would
  // count as taken by the user itself when plain Bob is in use, although one name may serve as
  // both.
  user.visible_name = choose_visible_name(announce.nick, force_suffix, *peer, taken, {});
  const UserRef ref{std::string(peer_key), key};
  if (user.visible_name) {
    visible_index_.insert_or_assign(nick_key(*user.visible_name), ref);
  }
  std::string qualified = suffixed_name(announce.nick, qualified_suffix(peer->abbreviation, peer->registered_name));
  // Without a valid token the user keeps whatever visible name it got but has no qualified one,
  // and presented_users leaves it out.
  if (protocol::is_guild_token(qualified)) {
    qualified_index_.insert_or_assign(nick_key(qualified), ref);
    user.qualified_name = std::move(qualified);
  }
  peer->users.insert_or_assign(std::move(key), user);
  if (old_user) {
    return {GuildUpsertOutcome::Kind::Replaced, std::move(old_user), std::move(user)};
  }
  return {GuildUpsertOutcome::Kind::Presented, std::nullopt, std::move(user)};
}

std::optional<GuildUser> GuildPresence::remove_peer_user(std::string_view peer_key, std::uint64_t generation,
                                                         std::string_view nick) {
  std::lock_guard lock(mutex_);
  PeerPresence* peer = peer_of(peer_key, generation);
  if (peer == nullptr) {
    return std::nullopt;
  }
  const auto stored = peer->users.find(nick_key(nick));
  if (stored == peer->users.end()) {
    return std::nullopt;
  }
  unindex(stored->second);
  GuildUser removed = std::move(stored->second);
  peer->users.erase(stored);
  return removed;
}

std::optional<GuildUser> GuildPresence::user_of_peer(std::string_view peer_key, std::uint64_t generation,
                                                     std::string_view nick) const {
  std::lock_guard lock(mutex_);
  return stored_peer_user(peers_, peer_key, generation, nick);
}

std::optional<GuildUser> GuildPresence::current_user_of_peer(std::string_view peer_key, std::string_view nick) const {
  std::lock_guard lock(mutex_);
  return stored_peer_user(peers_, peer_key, std::nullopt, nick);
}

std::optional<std::pair<GuildUser, GuildUser>> GuildPresence::demote_visible_name(std::string_view visible_key,
                                                                                  const NameTakenTest& taken) {
  std::lock_guard lock(mutex_);
  const auto hit = visible_index_.find(visible_key);
  if (hit == visible_index_.end()) {
    return std::nullopt;
  }
  const auto peer = peers_.find(hit->second.first);
  if (peer == peers_.end()) {
    return std::nullopt;
  }
  const auto stored = peer->second.users.find(hit->second.second);
  // The table key is the plain nick's key, so a visible name with a different key already has a
  // suffix and is left as it is.
  if (stored == peer->second.users.end() || !stored->second.visible_name ||
      nick_key(*stored->second.visible_name) != stored->first) {
    return std::nullopt;
  }
  GuildUser old_user = stored->second;
  const UserRef ref = hit->second;
  visible_index_.erase(hit);
  const std::string qualified_key =
      stored->second.qualified_name ? nick_key(*stored->second.qualified_name) : std::string();
  // May end as none: the old index entry is already erased, and the user then stays in the table
  // without a visible name.
  stored->second.visible_name =
      choose_visible_name(stored->second.nick, true, peer->second, taken, qualified_key);
  if (stored->second.visible_name) {
    visible_index_.insert_or_assign(nick_key(*stored->second.visible_name), ref);
  }
  return std::pair{std::move(old_user), stored->second};
}

// A "prefix(suffix)" name whose suffix keys a peer's registered name or abbreviation:
// that peer's key and the prefix as written.
std::optional<std::pair<const std::string*, std::string>> GuildPresence::suffix_peer(std::string_view name) const {
  if (name.empty() || name.back() != ')') {
    return std::nullopt;
  }
  // The last opening bracket counts: "Bob(x)(KS)" splits into Bob(x) and KS. An empty prefix, as
  // in "(KS)", or an empty suffix, as in "Bob()" with open 3 and size 5, is refused.
  const std::size_t open = name.rfind('(', name.size() - 1);
  if (open == std::string_view::npos || open == 0 || open + 2 == name.size()) {
    return std::nullopt;
  }
  const std::string suffix = nick_key(name.substr(open + 1, name.size() - open - 2));
  for (const auto& [peer_key, peer] : peers_) {
    if (nick_key(peer.registered_name) == suffix ||
        (peer.abbreviation && nick_key(*peer.abbreviation) == suffix)) {
      // The pointer is to the key inside peers_, so it holds only while the caller keeps the lock
      // and the peer stays in the map.
      return std::pair{&peer_key, std::string(name.substr(0, open))};
    }
  }
  return std::nullopt;
}

std::optional<GuildUser> GuildPresence::find_relayed_user(std::string_view name) const {
  const std::string key = nick_key(name);
  std::lock_guard lock(mutex_);
  if (const GuildUser* user = resolve(visible_index_, key)) {
    return *user;
  }
  if (const GuildUser* user = resolve(qualified_index_, key)) {
    return *user;
  }
  // Reaches users by a form the qualified index lacks: with the abbreviation KS and the registered
  // name North, Bob is indexed as "bob(ks)" but is also found here as Bob(North).
  const auto form = suffix_peer(name);
  if (!form) {
    return std::nullopt;
  }
  // No check for a miss: suffix_peer took this key from peers_ under the same lock.
  const PeerPresence& peer = peers_.find(*form->first)->second;
  const auto stored = peer.users.find(nick_key(form->second));
  if (stored == peer.users.end()) {
    return std::nullopt;
  }
  return stored->second;
}

std::optional<std::pair<std::string, std::string>>
GuildPresence::find_relayed_user_checked(std::string_view name) const {
  // Runs before the lock is taken, since find_relayed_user locks mutex_ itself and std::mutex is
  // not recursive. The tables may change in between, so the peer is looked up afresh below.
  if (auto user = find_relayed_user(name)) {
    return std::pair{std::move(user->home_peer), std::move(user->nick)};
  }
  std::lock_guard lock(mutex_);
  auto form = suffix_peer(name);
  if (!form || !protocol::is_guild_token(form->second)) {
    return std::nullopt;
  }
  return std::pair{*form->first, std::move(form->second)};
}

bool GuildPresence::is_qualified_key(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return resolve(qualified_index_, key) != nullptr;
}

bool GuildPresence::is_visible_key(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return resolve(visible_index_, key) != nullptr;
}

std::vector<GuildUser> GuildPresence::presented_users() const {
  std::vector<GuildUser> users;
  std::lock_guard lock(mutex_);
  for (const auto& [peer_key, peer] : peers_) {
    for (const auto& [nick_key, user] : peer.users) {
      if (user.qualified_name) {
        users.push_back(user);
      }
    }
  }
  return users;
}

std::vector<GuildUser> GuildPresence::users_of_peer(std::string_view peer_key) const {
  std::vector<GuildUser> users;
  const std::lock_guard lock(mutex_);
  if (const auto found = peers_.find(peer_key); found != peers_.end()) {
    users.reserve(found->second.users.size());
    for (const auto& [key, user] : found->second.users) {
      users.push_back(user);
    }
  }
  return users;
}

std::size_t GuildPresence::peer_user_count(std::string_view peer_key) const {
  std::lock_guard lock(mutex_);
  const auto peer = peers_.find(peer_key);
  return peer == peers_.end() ? 0 : peer->second.users.size();
}

std::uint64_t GuildPresence::peer_shared_file_total(std::string_view peer_key) const {
  std::lock_guard lock(mutex_);
  const auto peer = peers_.find(peer_key);
  if (peer == peers_.end()) {
    return 0;
  }
  // Summed in 64 bits because each count has 32: two users with 3000000000 files each give
  // 6000000000, which would wrap in 32.
  std::uint64_t total = 0;
  for (const auto& [key, user] : peer->second.users) {
    total += user.shared_files;
  }
  return total;
}

} // namespace kestrum
