/*
 * Turns local user records into guild announcements and sends a newly attached peer the full list
 * of them. The snapshot goes out in a fixed order: the cluster servers, one announcement per
 * eligible user, then a completion message with the number announced. Session users come before
 * directory users, and both pass through the same builder, so filtering and clamping are alike.
 * The first failed send ends the snapshot with false.
 */
#include "guild/guild_presence.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "encoding/utf8.hpp"
#include "guild/guild_peer_sender.hpp"
#include "guild/guild_user_directory.hpp"
#include "protocol/guild/guild_names.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

std::string sanitize_client_text(std::string_view client) {
  std::string clean;
  clean.reserve(client.size());
  for (std::size_t pos = 0; pos < client.size();) {
    const encoding::Utf8Step step = encoding::read_utf8_step(client, pos);
    // An invalid byte is kept and stepped over singly, so the loop moves on and resynchronises at
    // the next byte. Only valid control characters and quotes are dropped: a"b becomes ab.
    const std::size_t length = step.valid ? step.length : 1;
    const char32_t c = step.code_point;
    const bool dropped = step.valid && (encoding::is_control_code_point(c) || c == U'"');
    if (!dropped) {
      clean.append(client.substr(pos, length));
    }
    pos += length;
  }
  return clean;
}

std::optional<protocol::GuildUserAnnounce> build_user_announce(std::string_view server_name,
                                                               const OnlineUserRecord& user) {
  // Console users and names that are not valid guild tokens yield no announcement; callers must
  // treat this as a skip, not an error.
  if (user.level == UserLevel::Console || !protocol::is_guild_token(user.name)) {
    return std::nullopt;
  }
  protocol::GuildUserAnnounce announce;
  announce.srv = std::string(server_name);
  announce.nick = user.name;
  // Clamped before the cast, since a larger unsigned value would turn negative. The file count
  // below is capped likewise: 5000000000 shared files are announced as 4294967295.
  announce.login_time = static_cast<std::int64_t>(
      std::min<std::uint64_t>(user.login_time, std::numeric_limits<std::int64_t>::max()));
  announce.level = static_cast<protocol::GuildUserLevel>(static_cast<std::uint8_t>(user.level));
  announce.files = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(user.shared_files, std::numeric_limits<std::uint32_t>::max()));
  announce.speed = std::min<std::uint8_t>(user.link_speed, 10);
  announce.client = sanitize_client_text(user.client);
  announce.flags = user.cloaked ? 1 : 0;
  return announce;
}

OnlineUserRecord announced_figures(const PresenceProfile& user) {
  return OnlineUserRecord{user.level,        user.name,    user.client,    user.shared_files,
                          user.login_time,   user.cloaked, user.link_speed};
}

OnlineUserRecord announced_figures(const NetworkUserView& user) {
  return OnlineUserRecord{user.level,        user.name,    user.client,    user.shared_files,
                          user.login_time,   user.cloaked, user.link_speed};
}

bool send_attach_snapshot(const GuildPeerSender& sender, std::string_view server_name,
                          const std::vector<std::string>& cluster_servers, const AttachSnapshotSources& sources) {
  if (!sender.send(protocol::GuildClusterServers{std::string(server_name), cluster_servers})) {
    return false;
  }
  std::uint32_t announced = 0;
  const auto announce = [&](const OnlineUserRecord& user) {
    const std::optional<protocol::GuildUserAnnounce> message = build_user_announce(server_name, user);
    if (!message) {
      // A skipped user reports success without being counted, so the snapshot goes on and the
      // final total matches the announcements sent.
      return true;
    }
    ++announced;
    return sender.send(*message);
  };
  if (sources.sessions != nullptr) {
    for (const OnlineUserRecord& user : sources.sessions->sorted_online_names()) {
      if (!announce(user)) {
        return false;
      }
    }
  }
  if (sources.directory != nullptr) {
    for (const auto& [key, user] : sources.directory->users_snapshot()) {
      // Entries whose key the presence source calls qualified are left out of the total too;
      // without that source, no directory user is filtered here.
      if (sources.presence != nullptr && sources.presence->is_qualified_key(key)) {
        continue;
      }
      if (!announce(announced_figures(user))) {
        return false;
      }
    }
  }
  return sender.send(protocol::GuildUserSyncComplete{std::string(server_name), announced});
}

} // namespace kestrum
