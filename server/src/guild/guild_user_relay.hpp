#pragma once

// The user-addressed client messages a guild peer relays for its users (9080), on the
// receiving side: pongs, pings and data-port errors (752, 751, 626) delivered to every
// terminal of their target, here or behind a classic link.
//
// The sender is shown by its visible name to a local target and by its qualified name
// behind a link; the frame is the client message itself, the shown name alone or the
// name, one space and the rest of the body, written in each terminal's encoding (a
// local terminal's own flag, else its link route's). Result codes, as the 9081 carries
// them:
//   1  the target is nowhere, behind a link while the sender has no qualified name, or
//      no terminal took the message (each found it gone)
//   2  a ping from a sender the target ignores
//   7  no terminal could be written the sender's name or text
//   11 the target is local and the sender has no visible name
// A message any terminal took is a success; one refused by a full outbox or a link
// writes "KESTRUM_GUILD_DEGRADED error_id=relay-delivery outcome=<outcome>" and counts
// as taken.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "delivery/egress/user_egress.hpp"
#include "guild/guild_channel_services.hpp"
#include "guild/guild_user_directory.hpp"
#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// Delivers one notice of `type` from `sender`; none on success, else the code.
[[nodiscard]] boost::asio::awaitable<std::optional<std::uint8_t>>
relay_user_notice(const UserEgress& egress, GuildUser sender, std::uint16_t type, std::string_view body);

// Delivers a relayed channel invitation (body: the invited nick, one space, the channel
// as written) from `sender` to every local terminal of the target: a 404 with the
// invitation text (protocol text 121), then the 430 "inviter channel "topic" 0 0". A
// channel that exists is shown by its stored name and topic, one that does not as
// written with an empty topic. A target behind a classic link gets the invitation from
// its own server: the 430 "<qualified name> <nick> <channel>" goes over that link. None
// on success, else the code: 3 the channel cannot be looked up (no channel services, a
// bad name), 12 a channel that is not shared, 1 the target is nowhere, behind a link
// while the sender has no qualified name or the link cannot take it, or every terminal
// found it gone, 7 no terminal (nor the link) could be written the texts, 11 the sender
// has no visible name. A terminal whose
// outbox or size limit refused a frame writes "KESTRUM_GUILD_DEGRADED
// error_id=invite-delivery outcome=<outcome>" and counts as served.
[[nodiscard]] boost::asio::awaitable<std::optional<std::uint8_t>>
relay_user_invite(const UserEgress& egress, std::shared_ptr<GuildChannelServices> channels,
                  ProtocolLanguage language, GuildUser sender, std::string body);

// Delivers a relayed queue-limit report (body: the requester's nick, one space, the file
// in double quotes, and optionally one space and the sender's queue limit) from
// `sender`, the uploader, to the requester. Its terminals here are those the return
// route of (sender's visible name, file) names, else all of them; each gets a 620
// "<visible name> \"<file>\" 0 <limit or 0>" when both names can be written in its
// encoding. A requester with no terminal here but behind a link gets the report as a
// 619 "<qualified name> <requester> \"<file>\"[ <limit>]" over that link (whose failures
// write "KESTRUM_QUEUE_LIMIT_DEGRADED error_id=<step>" and still succeed). None on
// success, else the code: 1 the requester is nowhere, behind a link while the sender
// has no qualified name, or no terminal took it; 7 no terminal could be written the
// names; 11 the sender has no visible name.
[[nodiscard]] boost::asio::awaitable<std::optional<std::uint8_t>>
relay_user_queue_limit(const UserEgress& egress, GuildUser sender, std::string body);

// Delivers a relayed direct-browse request (640) or accept (641) of `sender` (body: the
// target's nick; `address` and `port`, the sender's, as the 9080 carries them). An
// accept goes to the terminals the return route of the target's own request names, a
// request to every terminal of the target; each gets the 640 or 641 with the sender's
// visible name, then its address and port, which a request to a terminal with a data
// port leaves out. A terminal that is firewalled and advertises an address, asked by a
// firewalled sender that advertises one, is not introduced. A target with no terminal
// here but behind a link gets "<qualified name> <target>" as the 640 or 641 over that
// link ("KESTRUM_DIRECT_BROWSE_DEGRADED error_id=<step>" when it cannot be sent).
// None on success, else the code: 1 the target is nowhere, behind a link while the
// sender has no qualified name, or every terminal found it gone; 2 the target ignores
// the sender; 7 no terminal could be written the sender's name; 8 another type; 11 the
// sender has no visible name; 16 both users are firewalled. A terminal whose outbox,
// size limit or link refused the frame writes "KESTRUM_DIRECT_BROWSE_DEGRADED
// error_id=guild-delivery outcome=<outcome>" and counts as served.
[[nodiscard]] boost::asio::awaitable<std::optional<std::uint8_t>>
relay_user_direct_browse(const UserEgress& egress, GuildUser sender, std::uint16_t type, std::string body,
                         std::uint32_t address, std::uint16_t port);

// Whether the terminal reads UTF-8: a local one by its own flag, one behind a link by
// its link's route, `fallback` when the route records none.
[[nodiscard]] bool guild_target_utf8(const UserEgress& egress, const UserLocation& target, bool fallback);

} // namespace kestrum
