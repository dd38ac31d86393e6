#pragma once

// Direct browse. One client reads another client's share list straight from that client;
// the server only introduces them: the requester sends 640 naming the user to browse,
// the browsed client answers 641 (it accepts). This relays 640 and 641 of a logged-in
// user to the other party wherever it is, and answers the sender with a 642 when the
// other party cannot be reached.
//
//   kind  to the other party here (address: the sender's advertised IPv4 number)
//   0     640: sender nick, then address and data port only when the recipient's data
//              port is 0 (a firewalled recipient connects back)
//   1     641: sender nick, address, data port
//   over a server link: 640 + kind with the sender's nick, one space and the sender's
//   payload re-encoded for the link.
//
// A 640 or 641 delivered to a terminal here is followed by the extension's companion
// frames (xkp_companion_frames.hpp) when both users negotiated them.
//
// A 640 from a Leech is refused (code 5) before anything else; the browse gate may drop
// it silently. A 640 records the sender's return route (the pending map), so that the
// 641 reaches the terminal that asked; a 641 follows it back. Senders up to User level
// whom a terminal of the other party ignores read "not online" (code 3). Two firewalled
// users who both advertise an address are not introduced; when nobody was, the sender
// gets code 0 (640) or 1 (641). A nick not here goes over its link (for a local sender),
// else to a guild peer that relays it, else code 3 (a 641 to "server", any letter case,
// ends silently).
//
// Error reply (642): the other party's nick (strictly in the sender's encoding), one
// space, the quoted text: code 0 text 207 naming the other party; 1, 2 and 4 text 207
// with "$1"; 3 "user <nick> is not online" (209, 210; shortened to fit); 5 text 208. A
// text or nick that cannot be encoded gives no reply.
//
// Diagnostic lines, all "KESTRUM_DIRECT_BROWSE_DEGRADED error_id=": target-delivery
// outcome= (a recipient's outbox refused), link-owner-unavailable (no link egress),
// link-egress-unavailable (the link no longer routes the user), linked-send-failed,
// remote-error-delivery outcome= (an error for a sender behind a link was not taken).
// The session is never closed here.

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "delivery/gates/transfer_roads.hpp"
#include "delivery/gates/transfer_sender_view.hpp"
#include "protocol/shares/direct_browse.hpp"
#include "registry/session_handle.hpp"

namespace kestrum {

// The browse message of the local terminal `sender` with the session's text encoding:
// at most one frame for the sender (its error reply).
[[nodiscard]] boost::asio::awaitable<TransferFrames>
relay_direct_browse(const TransferRelay& relay, SessionHandle sender,
                    const protocol::DirectBrowseRequest& request, bool utf8);

// The same for a sender view: a local sender's, or one of a user behind a link (whose
// request is not passed on to a further link, and whose 640 records its link as the way
// back).
[[nodiscard]] boost::asio::awaitable<TransferFrames>
relay_direct_browse_of(const TransferRelay& relay, const SenderView& sender,
                       const protocol::DirectBrowseRequest& request);

// The 642 of an error code: returned for a local sender, delivered to a sender behind a
// link (then nothing is returned).
[[nodiscard]] boost::asio::awaitable<TransferFrames>
reply_direct_browse_error(const TransferRelay& relay, std::uint8_t code, const SenderView& sender,
                          std::string_view nick);

} // namespace kestrum
