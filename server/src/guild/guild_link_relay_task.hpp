#pragma once

// The link relay task (guild_link_relay.hpp) over its queue, apart from the guild
// service's header so that the queue's names stay out of the files that include it.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/reply_queue.hpp"
#include "guild/guild_link_relay.hpp"

namespace kestrum {

using LinkRelaySender = ReplySender<LinkRelayEvent>;
using LinkRelayReceiver = ReplyReceiver<LinkRelayEvent>;

// Hands each event of `events`, in order, to the target; ends with the queue.
[[nodiscard]] boost::asio::awaitable<void> run_guild_link_relay(LinkRelayReceiver events,
                                                                std::weak_ptr<GuildLinkRelayTarget> target);

// The push of a queue's sending end.
[[nodiscard]] LinkRelayPush link_relay_push(LinkRelaySender sender);

} // namespace kestrum
