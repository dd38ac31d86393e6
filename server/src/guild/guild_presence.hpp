#pragma once

// What this server tells its guild peers about its own users: the user announcement
// (9010) of one online user, and the attach snapshot a newly registered peer session
// gets before anything else.
//
// An announcement carries the user's name (which must be a guild token), login time
// (at most 2^63 - 1), level (Console users are never announced), shared files (at most
// 2^32 - 1), link speed (at most 10), the client text without double quotes and control
// characters (below U+0020 and U+007F..U+009F), and flag 1 when the user is cloaked.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/guild_message.hpp"
#include "registry/session_views.hpp"

namespace kestrum {

class GuildPeerSender;
class SessionRegistry;

// `client` without double quotes and control characters; every other character kept.
[[nodiscard]] std::string sanitize_client_text(std::string_view client);

// The announcement of `user` from `server_name`, or none (Console level, a name that is
// not a guild token).
[[nodiscard]] std::optional<protocol::GuildUserAnnounce> build_user_announce(std::string_view server_name,
                                                                             const OnlineUserRecord& user);

// Queues the attach snapshot on `sender`: the cluster list (9008), one announcement per
// online local user in the registry's name order, and the count of announcements sent
// (9012). False when the sender refuses one of them (the byte budget).
[[nodiscard]] bool send_attach_snapshot(const GuildPeerSender& sender, std::string_view server_name,
                                        const std::vector<std::string>& cluster_servers,
                                        const SessionRegistry* sessions);

} // namespace kestrum
