// GuildService: the guild users its peers announce (guild_user_directory.hpp), what
// local users are told when they come and go, and the lookups the session side asks.

#include <algorithm>
#include <mutex>

#include "core/diagnostic_line.hpp"
#include "delivery/hotlist_watchers.hpp"
#include "guild/guild_service.hpp"
#include "guild/name_in_use_probe.hpp"
#include "protocol/frame.hpp"
#include "protocol/guild_codec.hpp"
#include "protocol/guild_names.hpp"
#include "registry/session_record.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

namespace {

void tell_hotlists(const std::shared_ptr<SetOnceWeak<HotlistContext>>& cell, const GuildUser& user, bool signed_on) {
  if (!cell || user.cloaked() || !user.visible_name) {
    return;
  }
  if (const std::shared_ptr<HotlistContext> hotlist = cell->upgrade()) {
    hotlist->notify_hotlist_watchers(*user.visible_name, signed_on, user.speed);
  }
}

} // namespace

std::optional<std::string> GuildService::accepted_abbreviation(const GuildHandshakeOutcome& outcome) const {
  if (!protocol::is_valid_server_label(outcome.abbreviation)) {
    return std::nullopt;
  }
  const std::string key = nick_key(outcome.abbreviation);
  const auto clashes = [&key](std::string_view name) { return !name.empty() && nick_key(name) == key; };
  const GuildIdentity identity = local_identity();
  if (clashes(identity.server_name) || clashes(identity.short_label)) {
    return std::nullopt;
  }
  const std::lock_guard lock(peers_.mutex);
  for (const auto& [peer_key, entry] : peers_.entries) {
    if (peer_key == outcome.peer_key) {
      continue;
    }
    if (clashes(entry.config.hostname) || clashes(entry.config.remote_abbreviation)) {
      return std::nullopt;
    }
  }
  return outcome.abbreviation;
}

void GuildService::depart_peer_users(const std::vector<GuildUser>& users) {
  // Channel parts and the link departures come with the channel services and the link
  // relay; until then a departing guild user is only signed off.
  for (const GuildUser& user : users) {
    tell_hotlists(parts_.hotlist, user, false);
  }
}

void GuildService::publish_guild_user(const GuildUser& user) { tell_hotlists(parts_.hotlist, user, true); }

GuildUpsertOutcome::Kind GuildService::apply_peer_announce(std::string_view peer_key, std::uint64_t generation,
                                                           const protocol::GuildUserAnnounce& announce,
                                                           const std::set<std::string, std::less<>>& reserved) {
  const bool force_suffix = matches_name_pattern(announce.nick);
  const SessionRegistry* sessions = parts_.sessions.get();
  const UserDirectory* directory = parts_.directory.get();
  const NameTakenTest taken = [&](std::string_view key) {
    if (sessions == nullptr || directory == nullptr) {
      return true; // nobody to ask: no name is known to be free
    }
    return NameInUseProbe{*sessions, *directory, reserved}.is_name_in_use(key);
  };
  GuildUpsertOutcome outcome;
  {
    // Local logins and linked users claim their names under the same lock, so no name
    // is claimed elsewhere while the guild chooses one.
    std::unique_lock<std::mutex> ownership;
    if (parts_.sessions) {
      ownership = parts_.sessions->lock_lifecycle();
    }
    outcome = presence_.upsert_peer_user(peer_key, generation, announce, force_suffix, taken);
  }
  switch (outcome.kind) {
  case GuildUpsertOutcome::Kind::UnknownPeer:
  case GuildUpsertOutcome::Kind::Updated: // only the link relay sees updates
    break;
  case GuildUpsertOutcome::Kind::Replaced:
    depart_peer_users({*outcome.old_user});
    publish_guild_user(*outcome.user);
    break;
  case GuildUpsertOutcome::Kind::Presented:
    publish_guild_user(*outcome.user);
    break;
  }
  return outcome.kind;
}

void GuildService::apply_peer_departure(std::string_view peer_key, std::uint64_t generation, std::string_view nick) {
  if (std::optional<GuildUser> removed = presence_.remove_peer_user(peer_key, generation, nick)) {
    depart_peer_users({std::move(*removed)});
  }
}

void GuildService::store_peer_cluster(std::string_view peer_key, std::uint64_t generation,
                                      std::vector<std::string> servers) {
  const std::lock_guard lock(peers_.mutex);
  const auto found = peers_.entries.find(peer_key);
  if (found == peers_.entries.end() || !found->second.session ||
      found->second.session->generation != generation) {
    return;
  }
  found->second.session->announced_cluster = std::move(servers);
}

void GuildService::broadcast_to_peers(const protocol::GuildMessage& message) {
  const auto encoded = protocol::encode_guild_message(message, protocol::kWireMaxPayload);
  if (!encoded) {
    return;
  }
  auto frame = protocol::encode_frame(encoded->type, encoded->payload, protocol::kWireMaxPayload);
  if (!frame) {
    return;
  }
  std::vector<std::pair<GuildPeerSender, std::shared_ptr<PeerCloseSignal>>> live;
  {
    const std::lock_guard lock(peers_.mutex);
    for (const auto& [key, entry] : peers_.entries) {
      if (entry.session && entry.session->sender) {
        live.emplace_back(*entry.session->sender, entry.session->close_signal);
      }
    }
  }
  for (const auto& [sender, close_signal] : live) {
    if (!sender.send_frame(*frame, kGuildPeerByteLimit) && close_signal) {
      // A peer that cannot take an announcement would miss it for good: it is closed
      // and learns everything again from its next attach snapshot.
      close_signal->set(PeerCloseRequest{protocol::GuildCloseReason::named(protocol::GuildCloseKind::ResourceLimit),
                                         "send-queue-overflow"});
    }
  }
}

void GuildService::announce_user_departure(std::string_view nick) {
  if (!protocol::is_guild_token(nick) || presence_.is_qualified_key(nick_key(nick))) {
    return; // not announceable, or a guild user that came back over a link
  }
  const protocol::GuildMessage departure = protocol::GuildUserDeparture{local_identity().server_name, std::string(nick)};
  broadcast_to_peers(departure);
}

bool GuildService::owns_nick(std::string_view folded_nick) const {
  return presence_.is_visible_key(nick_key(folded_nick));
}

bool GuildService::is_guild_name(std::string_view name) const {
  return presence_.find_relayed_user_checked(name).has_value();
}

std::optional<RelayedUserSpeed> GuildService::relayed_user_speed(std::string_view nick) const {
  std::optional<GuildUser> user = presence_.find_relayed_user(nick);
  if (!user) {
    return std::nullopt;
  }
  std::string shown = user->visible_name ? *user->visible_name : user->qualified_name.value_or(user->nick);
  return RelayedUserSpeed{std::move(shown), user->speed, peer_hostname(user->home_peer)};
}

std::optional<RelayedUserRecord> GuildService::resolve_user_server_name(std::string_view nick) const {
  std::optional<GuildUser> user = presence_.find_relayed_user(nick);
  if (!user) {
    return std::nullopt;
  }
  RelayedUserRecord record;
  record.name = user->visible_name ? *user->visible_name : user->qualified_name.value_or(user->nick);
  record.level = static_cast<UserLevel>(std::min<std::uint8_t>(user->level, 4));
  record.login_time = user->login_time;
  record.shared_files = user->shared_files;
  record.link_speed = user->speed;
  record.client = user->client;
  record.server = peer_hostname(user->home_peer);
  return record;
}

std::vector<GuildPeerFigures> GuildService::live_peer_figures() const {
  std::vector<std::string> live;
  std::vector<std::string> names;
  {
    const std::lock_guard lock(peers_.mutex);
    for (const auto& [key, entry] : peers_.entries) {
      if (entry.session) {
        live.push_back(key);
        names.push_back(entry.config.hostname);
      }
    }
  }
  std::vector<GuildPeerFigures> figures;
  figures.reserve(live.size());
  for (std::size_t i = 0; i < live.size(); ++i) {
    figures.push_back(GuildPeerFigures{std::move(names[i]), presence_.peer_user_count(live[i]),
                                       presence_.peer_shared_file_total(live[i])});
  }
  return figures;
}

std::string GuildService::peer_hostname(std::string_view peer_key) const {
  const std::lock_guard lock(peers_.mutex);
  const auto found = peers_.entries.find(peer_key);
  return found == peers_.entries.end() ? std::string(peer_key) : found->second.config.hostname;
}

} // namespace kestrum
