#pragma once

// Whois (message 603, '>whois' and '>w' in a channel): what the server knows of one nick.
//
// The nick is looked up, in order, as the console's user name, a user logged in here
// (every terminal of it in one reply), a user a guild peer relays (only when the user
// directory does not know the nick), a user behind a server link, and a registered
// account:
//   - the console, a local, a guild-relayed and a linked user get one 604. Its last seven
//     fields (totals, addresses, ports, mail word, server) are written only for a
//     Moderator or above, or for the user himself. A cloaked local or linked user is not
//     found by a Leech or User.
//   - a guild-relayed user's status is "Remote (Guild <peer>)" and its extended fields
//     name the peer server; a linked user's status starts with "Remote", its addresses,
//     data ports and clients list every server the nick is on, and its mail word and
//     server name are those of the link's route (a link without a route writes
//     "KESTRUM_WHOIS_DEGRADED remote-server-name" and the user is answered as offline).
//   - a registered user who is offline gets a 605 and "User is not currently online.";
//     an unknown nick "User <nick> is not a known user." and the same line.
//   - a missing or undecodable nick gets "wrong number of arguments".
//   - the client field and the address and port lists hold each value once, in the
//     order of the logins (here first, then behind links), however many logins share
//     it; the status line's "Logins: N" counts the logins.
// Texts go on the route when the request has one, else as 404s, which a requester whose
// ERROR notices are off does not get. A 604 makes the target's terminals that did not opt
// out (user-mode WHOIS bit) each get "<level> <requester> (<address>) has requested your
// information." (never waiting on a full queue; the terminals behind links, also those
// of a user who is here as well, get it over their links unless their published user mode
// opts out); looking oneself up without a route adds the
// server statistics (214).
//
// The channels come from the channel registry (none without one; a linked user's are the
// channels whose linked members hold the nick); the shared-size line
// from the share figures (left out without a share catalogue); the points suffix from the
// point store. Blocking reads run on the login authority's pool. Failures shorten the
// reply as whois_texts.hpp says; a reply that the requester's code page cannot hold is
// not sent.
//
// Thread-safe; the runtime must outlive the awaited step.

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/user_command_operations.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<UserCommandOperations::Frames>
whois_user(const SessionRuntime& runtime, UserCommandCall call);

} // namespace kestrum
