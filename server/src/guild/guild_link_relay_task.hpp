#pragma once

// The link relay task (guild_link_relay.hpp) over its queue, and the start of the guild's
// cluster tasks, apart from the guild service's header so that the queue's names stay
// out of the files that include it.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/reply_queue.hpp"
#include "guild/guild_link_relay.hpp"

namespace kestrum {

class GuildService;

using LinkRelaySender = ReplySender<LinkRelayEvent>;
using LinkRelayReceiver = ReplyReceiver<LinkRelayEvent>;

// Hands each event of `events`, in order, to the target; ends with the queue. `guild`
// gives a line's destinations.
[[nodiscard]] boost::asio::awaitable<void> run_guild_link_relay(LinkRelayReceiver events,
                                                                std::weak_ptr<GuildLinkRelayTarget> target,
                                                                std::weak_ptr<GuildService> guild);

// The refresh task: one refresh, then one per ring of `trigger`, until the shutdown
// signal changes or the service is gone.
[[nodiscard]] boost::asio::awaitable<void> run_guild_cluster_refresh(std::weak_ptr<GuildService> guild,
                                                                     std::shared_ptr<WakeBell> trigger);

// The push of a queue's sending end.
[[nodiscard]] LinkRelayPush link_relay_push(LinkRelaySender sender);

// Installs the target and the queue once and spawns the relay and (with a trigger) the
// refresh task on the guild's executor; false when a target was installed before.
bool start_guild_cluster_tasks(const std::shared_ptr<GuildService>& guild, std::weak_ptr<GuildLinkRelayTarget> target,
                               std::shared_ptr<WakeBell> trigger);

} // namespace kestrum
