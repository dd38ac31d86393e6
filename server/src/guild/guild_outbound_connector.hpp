#pragma once

// The outbound connector: one long-lived task per configured guild peer that decides
// when this server dials the peer, dials it and runs the initiator handshake under one
// 30-second limit, hands a connection that passed it to admission
// (guild_peer_admission.hpp), and keeps the outcome of every attempt in the peer's
// entry, where the administration views read it.
//
// The decision (GuildService::next_outbound_step), first rule that applies:
//   not in the table                                   stop (the peer was removed)
//   disabled, a live session, or an attempt running    wait for a wake-up
//   the local server name is not a guild name          wait; last error
//                                                      "local-server-name-unusable"
//   the guild is cluster-ineligible                    wait; last error "cluster-ineligible"
//   connect now asked, or never dialled                dial now
//   auto-reconnect off                                 wait for a wake-up
//   last close 2, 3, 5, 6, 7, 10 or 12                 wait for a wake-up
//   last close 1 (NormalClose)                         dial again after 1800 s
//   otherwise                                          30 s after 0 or 1 failures, then
//                                                      60, 120, 240, 480, and 600 s
// A timed wait shows its end as the entry's next retry time; a wake-up (a changed
// configuration, a connect request, the end of the peer's session) makes it decide
// again at once, and one given while the task is not waiting is kept.
//
// An attempt records "guild.dialing"; a failed handshake writes
//   KESTRUM_GUILD_HANDSHAKE_REFUSED direction=outbound peer=<host> reason= by= detail=
// and records "guild.refused" ("guild.failed" when by network); the limit records
// "guild.failed" with reason 8, by network, detail "handshake-timeout" and writes no
// line. Either counts as a failure of the peer.
//
// The task ends at shutdown (from any wait), when the service is gone (it holds it only
// weakly, between steps), or when its peer leaves the table.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/wake_bell.hpp"
#include "async/watch_value.hpp"

namespace kestrum {

class GuildService;

// `wake` is the peer entry's bell; `shutdown` a subscription of the service's shutdown
// signal that rings the same bell.
[[nodiscard]] boost::asio::awaitable<void> run_guild_peer_outbound(std::string peer_key,
                                                                   std::weak_ptr<GuildService> guild,
                                                                   std::shared_ptr<WakeBell> wake,
                                                                   WatchSubscription<bool> shutdown);

// Starts the connector of `peer_key` on `executor`, subscribed to the service's shutdown
// signal through `wake`.
void spawn_guild_peer_outbound(boost::asio::any_io_executor executor,
                               const std::shared_ptr<GuildService>& guild, std::string peer_key,
                               std::shared_ptr<WakeBell> wake);

} // namespace kestrum
