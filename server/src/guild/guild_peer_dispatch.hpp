#pragma once

// What a registered guild peer session does with each frame it receives. Only this step
// changes local state for a peer, and only for a frame that decodes, names the peer as
// its origin, stays within the capabilities both sides agreed and acts for a user the
// peer announced; anything else is answered with a peer error (9007) and the session
// goes on:
//   6   a known type whose payload does not parse
//   8   an unknown type of the guild range, a handshake message, a missing capability
//   13  an acting user (member, speaker, sender, requester) the peer never announced
//   14  an origin that is not the peer
// Frames outside the guild range are ignored. The checks, answers and routing are
// guild_frame_routing.hpp's; this step runs what they leave to a coroutine. A ping is answered with its pong (a
// refused pong ends the session: local, 9, "send-queue-overflow"), a close ends it
// (remote, the peer's code and text), a peer error is written as a line.
//
// Users: a 9010 is counted (for the 9012 check) once past the origin check, and applied
// to the guild user directory (guild_user_directory.hpp) after the account lookups of its
// name candidates on the blocking pool: a candidate that is a registered account (or
// whose lookup fails) counts as taken. A session holds at most kMaxPeerUsers users; a
// 9010 for a further user is refused without a lookup, with one
// "KESTRUM_GUILD_DEGRADED error_id=peer-user-limit peer=<name>" line per session.
//
// Private messages, relayed messages and their failure reports are delivered as
// guild_relay_delivery.hpp says.
//
// Browse and search requests are admitted and answered as guild_share_query.hpp says
// (a cancel stops a running one).
//
// Channel joins, parts and lines of a peer's users go to the guild's channel members
// (GuildService::apply_guild_channel_membership, deliver_guild_channel_line) and on to
// the classic links; transfer messages as guild_transfer_relay.hpp says (without a
// transfer provider a request is answered 9065 code 3); browse and search results and
// ends for requests of this server to the sink of their request (guild_query_relay.hpp).

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "guild/guild_failure.hpp"
#include "guild/guild_peer_link.hpp"
#include "protocol/frames/frame.hpp"

namespace kestrum {

class GuildService;

// One received frame: none to go on, or the failure that ends the session.
[[nodiscard]] boost::asio::awaitable<std::optional<GuildFailure>>
handle_guild_peer_frame(std::shared_ptr<GuildService> guild, std::shared_ptr<GuildPeerLink> link,
                        protocol::Frame frame);

} // namespace kestrum
