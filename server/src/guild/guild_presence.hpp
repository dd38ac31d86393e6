#pragma once

// What this server tells its guild peers about the users it vouches for (its own
// sessions and the users behind its classic links): the user announcement (9010) of one
// user, and the attach snapshot a newly registered peer session gets before anything
// else.
//
// An announcement carries the user's name (which must be a guild token), login time
// (at most 2^63 - 1), level (Console users are never announced), shared files (at most
// 2^32 - 1), link speed (at most 10), the client text without double quotes and control
// characters (below U+0020 and U+007F..U+009F), and flag 1 when the user is cloaked.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/directory/user_directory.hpp"
#include "protocol/guild/guild_message.hpp"
#include "registry/session_views.hpp"

namespace kestrum {

class GuildPeerSender;
class GuildPresence;
class SessionRegistry;

// `client` without double quotes and control characters; every other character kept.
[[nodiscard]] std::string sanitize_client_text(std::string_view client);

// The announcement of `user` from `server_name`, or none (Console level, a name that is
// not a guild token).
[[nodiscard]] std::optional<protocol::GuildUserAnnounce> build_user_announce(std::string_view server_name,
                                                                             const OnlineUserRecord& user);

// The announced figures of a local user (its presence profile) and of a user behind a
// link (its user directory entry).
[[nodiscard]] OnlineUserRecord announced_figures(const PresenceProfile& user);
[[nodiscard]] OnlineUserRecord announced_figures(const NetworkUserView& user);

// Where the attach snapshot takes its users from; a null source gives none.
struct AttachSnapshotSources {
  const SessionRegistry* sessions = nullptr;
  const UserDirectory* directory = nullptr; // users behind classic links
  // Users that came from the guild and are seen again over a link are never sent back.
  const GuildPresence* presence = nullptr;
};

// Queues the attach snapshot on `sender`: the cluster list (9008), one announcement per
// online local user in the registry's name order, one per user behind a classic link in
// the directory's order (not for guild users seen again through a link), and the count
// of announcements sent (9012). False when the sender refuses one of them (the byte
// budget).
[[nodiscard]] bool send_attach_snapshot(const GuildPeerSender& sender, std::string_view server_name,
                                        const std::vector<std::string>& cluster_servers,
                                        const AttachSnapshotSources& sources);

} // namespace kestrum
