#pragma once

// Queue-limit reports (client message 619): a client tells the server that it will not
// serve a download request now because its upload queue is full, naming the requester,
// the file and optionally its queue limit. The report reaches the requester wherever it
// is, as message 620 "<reporter> \"<file>\" <size> <limit>":
//
//   1. the reporter must still be there, and the requester's nick and the file name must
//      read strictly in the reporter's encoding; otherwise nothing happens;
//   2. the requester's terminals here: the terminal the return route of (reporter, file)
//      names, else every terminal of the requester (find_transfer_reply_route, the
//      record kept). Each gets its own 620: the reporter's nick and the file name written
//      strictly in the terminal's encoding and the limit converted into it ("0" without
//      one); a terminal that cannot hold them is skipped without a line. The size is the
//      file's size in the reporter's share as the share catalogue holds it (0 when it
//      holds none, has none, or fails: "error_id=share-size-lookup error=<text>", or
//      "error_id=share-size-task error=<text>" when the pool task failed; a reporter
//      behind a link has no share here, so its reports carry 0: only the reporter's own
//      server holds the size, and no link message carries it, since the relayed 619 is
//      the client's report as received, which holds none, and a field added to it would
//      be read as the queue limit by a linked server of another kind);
//      a delivery that is not Local writes "error_id=target-delivery outcome=<name>";
//   3. otherwise a requester behind a server link (the recorded link, else the one the
//      directory names) gets the report relayed as 619 "<reporter> <payload as
//      received>" in the link's encoding. Failures write, once each:
//      link-owner-unavailable (no link egress installed), link-egress-unavailable (the
//      link no longer routes the user or records no encoding), sender-transcode,
//      payload-transcode, linked-send-failed;
//   4. otherwise the guild peer that hosts the requester takes it (the limit read as an
//      unsigned decimal, "+" allowed, else absent);
//   5. otherwise the reporter is told "user <nick> is not online" (one 404, the nick cut
//      to fit), unless its ERROR notices are off.
// Every line begins "KESTRUM_QUEUE_LIMIT_DEGRADED". The answer is the reporter's reply
// list (empty but for step 5).
//
// Thread-safe; no lock is held across an await.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "delivery/gates/transfer_sender_view.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/users/queue_limit.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_handle.hpp"
#include "runtime/session_event_handler.hpp"

namespace kestrum {

// The report `frame` (a 619 that decode_queue_limit reads) of `reporter`, whose session
// writes `utf8`. The relay's references must outlive the awaited call.
[[nodiscard]] boost::asio::awaitable<std::vector<protocol::SharedBytes>>
handle_queue_limit(const TransferRelay& relay, SessionHandle reporter, protocol::Frame frame,
                   bool utf8);

// The report of a user behind a link (`reporter`, the decoded nick; `request` the
// client part of its 619, in `utf8`): steps 1, 2 and 4 above, never over a link and never
// answered; its 620s carry size 0 (step 2). Unreadable: the requester or the file does not read; NotHere: no terminal
// of the requester here (the guild was offered it); else whether one terminal took it.
enum class LinkedQueueLimit : std::uint8_t { Delivered, NotDelivered, NotHere, Unreadable };
[[nodiscard]] boost::asio::awaitable<LinkedQueueLimit>
handle_linked_queue_limit(const TransferRelay& relay, std::string reporter,
                          protocol::QueueLimitRequest request, bool utf8);

// QueueLimit: handle_queue_limit over the runtime's relay.
[[nodiscard]] SessionEventHandler run_queue_limit_event;

// QueueLimitInvalidArguments: "Invalid arguments" as one 404, unless the reporter
// is gone or has its ERROR notices off.
[[nodiscard]] SessionEventHandler run_queue_limit_invalid_arguments_event;

} // namespace kestrum
