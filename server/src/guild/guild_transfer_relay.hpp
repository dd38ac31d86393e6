#pragma once

// The transfer messages of a guild peer (9060 to 9065), on the receiving side. They keep
// the guild message layouts and mean, from the peer's users' side:
//   9060  a download request of the peer's user (first nick) for a user here
//   9064  the same as a push request, its entry carrying the downloader's address
//   9061  the uploader's acceptance (the entry: the uploader, its address and offer)
//   9062  the uploader's acceptance failed
//   9063  a get error; also this server's answer when a request failed here
//   9065  a refusal with its code; also this server's answer to a refused request
// A request goes to the transfer provider (GuildTransferBridge) with the downloader as
// the peer presents it (peer key, peer name, announced nick, qualified name; its visible
// name for users here, its qualified name for links; its announced speed, or the
// entry's for a push); a delivered request is not answered, a failed one is answered
// with 9063, a refused one with 9065 and the reason, each with the request's two nicks
// in their order. Without a provider the router answers 9065 code 3. An answer goes to
// the provider with the uploader under its visible and qualified names (the nick as
// announced when it has none or has left); nothing is sent back.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "guild/guild_user_directory.hpp"
#include "protocol/guild/guild_message.hpp"

namespace kestrum {

class GuildService;
struct GuildPeerLink;

[[nodiscard]] boost::asio::awaitable<void>
deliver_guild_transfer(std::shared_ptr<GuildService> guild, std::shared_ptr<GuildPeerLink> link,
                       protocol::GuildMessage message, std::optional<GuildUser> actor);

} // namespace kestrum
