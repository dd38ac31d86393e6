#pragma once

// The guild identity follower: the guild service introduces this server to its peers with
// the server name and the server label. The label is the display name as saved; the server
// name is the one the service started with, as for the links and the clients, since a
// saved server name applies from the next start (runtime/announced_server_name.hpp). At
// every change of the live login policy the follower hands the two to
// GuildService::update_identity, which stores them and refreshes what the peers are told
// only when either differs; a label that is not a valid server label becomes "" there.
//
// The follower holds the guild service only weakly between changes, so it never keeps it
// alive: it ends at the first change after the guild service is gone, when the settings
// watch goes away, or when the service stop signal turns true or goes.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "async/watch_value.hpp"
#include "settings/live_settings_cells.hpp"

namespace kestrum {

class GuildService;

void spawn_guild_identity_follower(boost::asio::any_io_executor executor,
                                   WatchSubscription<LoginPolicy> settings,
                                   std::weak_ptr<GuildService> guild, WatchSubscription<bool> stop);

} // namespace kestrum
