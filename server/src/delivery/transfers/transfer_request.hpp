#pragma once

// Peer-to-peer transfer requests. File contents never pass through the server: a
// downloader asks for a file (203, or 500 when the sharer is firewalled) and the sharer
// answers that it accepts (608) or cannot (609). The relay takes one such message of a
// logged-in user, checks it, finds the other party (here, behind a server link, or on a
// guild peer), rewrites it into the form the other party expects, delivers it, and
// builds the frames for the sender.
//
//   sent     to the other party here (fields; ip = the sender's advertised IPv4 address
//            as one number, port = its data port, md5 = 32 "0", speed = its link speed)
//   203      607: sender nick, quoted file name, speed
//   500      501: sender nick, ip, port, quoted file name, md5, speed
//   608      204: sender nick, ip, port, quoted file name, md5, speed
//   609      609: sender nick, the quoted rest of the sender's payload
//
// In order: the channel membership gate (a download by a Leech or User while the
// force-enter membership gate is on needs a channel that counts: code 4), a Leech's 203
// (code 3), the sender's consent (code 5), the nick and file decoded strictly (else an
// empty reply). The recipients here: for a download the sharer's terminal that shares
// the file (500 prefers a firewalled one); for an answer the downloader's terminal along
// the return route the download recorded (taken; find_recorded_reply_route), and nobody
// here without one: an answer nobody asked for, or a second answer to one request, goes
// the road of an absent user (code 0 when nowhere). A download for a nick also known
// behind links goes there when no terminal here shares the file. Asking oneself for a
// file with two terminals is code 7. With recipients: points (code 6), the recipient's
// consent (code 5), the flood limit (a 203 is dropped, the verdict kept for the runtime),
// and the sharer's ignore list for senders up to User level (code 1, which reads like an
// absent user). Then each terminal: two firewalled users whose public addresses do not
// tell them apart are skipped (none delivered: code 2); a 203 or 500 records the return
// route so that the 608 or 609 finds this terminal; the frame goes into the terminal's outbox.
// A 500 between two firewalled users on distinct public addresses (each public endpoint
// needs a punch table, extension/xkp_session_flags.hpp) also carries a hole-punch request
// (9271): the sharer's terminal is asked to connect to the downloader, and, once it has
// it, the downloader's reply asks it to accept from the sharer. Each request's token is
// the other party's nick, recorded in the receiving terminal's punch table, which reads
// the client's result ("KESTRUM_XKP_PUNCH_SENT" per request).
// No recipient here: the link road when the directory knows the nick, else the guild
// road when a guild peer relays it and offers transfers, else code 0 (206 and "user ...
// is not online"). Failure codes and their replies: transfer_roads.hpp.
//
// Diagnostic lines (kind= the TransferKind name, outcome= the EgressOutcome name):
//   "KESTRUM_P2P_DELIVERY_DEGRADED error_id=recipient-encoding-failed kind= target="
//   "KESTRUM_P2P_DELIVERY_DEGRADED error_id=destination-delivery-failed kind= outcome=
//    target="  (every recipient refused: the sender gets nothing)
//
// The session is never closed here. Runs inside one session event of the sender; no
// lock is held across an await.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "delivery/gates/transfer_roads.hpp"
#include "delivery/gates/transfer_sender_view.hpp"
#include "protocol/shares/transfer.hpp"
#include "registry/session_handle.hpp"

namespace kestrum {

// The request of the sender `sender` (a local terminal), decoded from its frame, with the
// session's text encoding and points exemption. None: no reply at all (the memberships
// of a gated sender could not be read); a sender that is no longer registered gets an
// empty outcome.
[[nodiscard]] boost::asio::awaitable<std::optional<TransferOutcome>>
run_transfer_request(const TransferRelay& relay, SessionHandle sender,
                     const protocol::TransferRequest& request, bool utf8, bool points_exempt);

// The main body on a sender view (local, or a user behind a link).
[[nodiscard]] boost::asio::awaitable<std::optional<TransferOutcome>>
deliver_transfer_request(const TransferRelay& relay, const SenderView& sender,
                         TransferMessage message);

} // namespace kestrum
