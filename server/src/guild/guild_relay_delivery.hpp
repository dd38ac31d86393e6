#pragma once

// What a guild peer relays for its users, on the receiving side: private messages
// (9030) delivered to a local user or to a user behind a classic link, the seven client
// messages a peer relays (9080), and the failure reports (9031, 9081) of messages this
// server relayed, told to the local user who sent them. The peer session's dispatch runs
// these after its origin and acting-user checks; every answer goes back through the
// session's sender, and a refused answer is dropped.
//
// A private message is answered with a 9031 (the two nicks as received, and a code)
// when it cannot be delivered:
//   1  the recipient is nowhere, its terminal is gone, it is hidden (cloaked) at
//      Moderator level or above, or it is behind a link and the sender has no
//      qualified name
//   2  the recipient ignores the sender (its ignore list holds the sender's visible
//      name, in any letter case)
//   7  the sender's name cannot be written in the recipient's text encoding
//   11 the recipient is local and the sender has no visible name
// Nothing is delivered and nothing answered to a recipient who refuses private
// messages, nor for a text of white space only. The sender is shown under its visible
// name locally, under its qualified name behind a link; the text is passed on as
// received (characters the recipient's encoding lacks become "?"). A delivery refused
// by a full outbox or a link writes "KESTRUM_GUILD_DEGRADED error_id=im-delivery" and
// answers nothing; while no delivery service runs, a message writes
// "KESTRUM_GUILD_DEGRADED error_id=im-target" and is answered with code 1. A message for a recipient who is nowhere is answered with code 1 and,
// when its text is not blank, the sender has a name (its qualified name, else its
// visible name) and offline messages are installed (GuildService::install_offline_messages),
// first left for the recipient (drop_offline_message, msgserv_relay.hpp).
//
// A relayed message whose OpenNap type the guild does not relay is answered with 9081
// code 8 when its body begins with a nick (else 9007 6); a kind outside the session's
// capabilities with 9007 8; a body out of its type's form with 9007 6. Invites,
// queue-limit reports, data-port errors, direct browses, pings and pongs go to their
// target through the user relay (guild_user_relay.hpp), whose failure code the 9081
// carries; while no delivery service runs everything is answered with 9081 code 3.
//
// A failure report reaches every terminal of its local sender (found among local
// sessions, then behind links; for relayed messages other than direct browses local
// sessions only): the "user is not online" notice around the guild user's name (its
// visible name for a local terminal, its qualified name behind a link) as a 404,
// skipped for a local terminal that withholds error notices; for a direct browse (640,
// 641) a 642 naming the guild user, whose text for code 16 is the both-firewalled text.
// A report for a private message that was relayed in quiet mode is absorbed. A notice
// that no terminal took writes "KESTRUM_GUILD_DEGRADED error_id=im-failure-notice"
// (relay-failure-notice for 9081).

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "guild/guild_user_directory.hpp"
#include "protocol/guild/guild_message.hpp"

namespace kestrum {

class GuildService;
struct GuildPeerLink;

[[nodiscard]] boost::asio::awaitable<void>
deliver_guild_private_message(std::shared_ptr<GuildService> guild, std::shared_ptr<GuildPeerLink> link,
                              protocol::GuildPrivateMessage message, GuildUser sender);

[[nodiscard]] boost::asio::awaitable<void>
notify_private_message_failure(std::shared_ptr<GuildService> guild, std::shared_ptr<GuildPeerLink> link,
                               protocol::GuildPrivateMessageFailure failure);

[[nodiscard]] boost::asio::awaitable<void>
deliver_guild_relayed_message(std::shared_ptr<GuildService> guild, std::shared_ptr<GuildPeerLink> link,
                              protocol::GuildRelayedMessage message, GuildUser sender);

[[nodiscard]] boost::asio::awaitable<void>
notify_relay_failure(std::shared_ptr<GuildService> guild, std::shared_ptr<GuildPeerLink> link,
                     protocol::GuildRelayFailure failure);

} // namespace kestrum
