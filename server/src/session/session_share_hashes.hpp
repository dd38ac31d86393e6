#pragma once

// The extension protocol's share-hash steps of a logged-in session: attaching content
// roots to shared files (a 9274 "attach" list), the answer to a 9274 that does not parse,
// the share-done request (9240) and the record of a failed holder proof. The extension
// step (xkp_frame_handler.hpp) calls the three starters; the logged-in wait
// (session_routing.hpp) answers their queues strictly in order.
//
// submit_share_hashes walks the list in order: an entry whose root is among the
// session's failed proof roots is rejected at once with code 4 and the entry's name;
// every other entry waits for the share writer. When at least one waits and the session
// holds a healthy share (share path gate: a share, its key, a writer that has not
// failed), the entries are spooled as one root attachment and a flush is asked for at
// once; a task of the share runtime waits until that write is done and answers the
// writer's status bytes. A refused submission writes
//   "KESTRUM_XKP_HASH_DEGRADED user=.. ip=.. error_id=<share error id>"
// and its entries get no answer. Either way one entry goes on the pending-reply queue.
//
// queue_share_reply_code queues a ready entry with one reject of that code (1 for a
// request that does not parse).
//
// Answering an entry (answer_share_reply): with the writer's bytes, byte 0 accepts the
// root (no line; after the lines, the accepted roots of a session that takes part in the
// backup exchange go to its holder-attach step, session_backup.hpp, and schedule a
// holder proof, share_holder_proof.hpp),
// byte 1 rejects with code 2, byte 2 with code 3, any other with code 2;
// a share failure writes the HASH_DEGRADED line with its id and rejects every waiting
// entry with code 2; no answer, or a byte count that differs from the entries waiting,
// rejects them with code 2 without a line. Every reject becomes one 9275 line
// ("reject <code>" and the quoted name for attach entries), all written at once.
//
// start_share_done: with a healthy share, a task of the share runtime asks its spool to
// flush, waits for the write and answers the share's counted files and bytes (the spool
// closed, a failed write or a task that could not start answers its error id);
// otherwise the answer is "share-unavailable" at once. answer_share_done writes 9241
// "<files> <bytes>", or "KESTRUM_XKP_SHARE_DONE_FAILED user=.. ip=.. error_id=<id>" and
// 9242 "1".
//
// Everything runs on the session's task and borrows the record; the spawned tasks hold
// only the spool and the sending end of their one-shot reply.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/extension/xkp_hash.hpp"
#include "session/holder_proof_state.hpp"
#include "session/open_nap_session.hpp"
#include "session/session_step.hpp"

namespace kestrum {

class ShareSessionHandle;

// The session's share when it can take work: a share session with its key, storage that
// was in service at login and a writer that has not failed; null otherwise.
[[nodiscard]] ShareSessionHandle* share_state_if_storage_healthy(const OpenNapSession& session);

void submit_share_hashes(OpenNapSession& session, std::vector<protocol::AttachEntry> entries);
void queue_share_reply_code(OpenNapSession& session, std::uint16_t code);
void start_share_done(OpenNapSession& session);

// Whether an entry's answer is there (taken into the entry); an entry without a receiver
// is ready at once. The receivers ring the session's bell when their answer comes.
[[nodiscard]] bool share_reply_ready(PendingShareReply& entry);
[[nodiscard]] bool share_work_ready(PendingShareWork& entry);

// The 9275 lines of an answered entry (see the file comment); the share failure line is
// written here. `accepted`, when given, receives the roots the writer accepted (they get
// no line), in entry order.
[[nodiscard]] std::vector<std::string>
share_reply_lines(const OpenNapSession& session, PendingShareReply entry,
                  std::vector<protocol::XkpHash>* accepted = nullptr);

[[nodiscard]] boost::asio::awaitable<SessionStep> answer_share_reply(OpenNapSession& session,
                                                                     PendingShareReply entry);
[[nodiscard]] boost::asio::awaitable<SessionStep> answer_share_done(OpenNapSession& session,
                                                                    ShareDoneResult result);

// Frames each line as one 9275 and writes them all as one block; a line that cannot be
// framed writes nothing and gives Rejected(Framing). An empty list writes nothing.
[[nodiscard]] boost::asio::awaitable<SessionStep>
send_xkp_hash_lines(OpenNapSession& session, const std::vector<std::string>& lines);

// Records "transfer.hash_proof_failed" (username, ip, the first 16 hex digits of the
// root, piece, elapsedMs, result) when the session has an operation recorder and a user
// name; a refused event writes "KESTRUM_OPERATION_LOG_DEGRADED
// event=transfer.hash_proof_failed".
void record_hash_proof_failed(const OpenNapSession& session, const HashProofRecord& record);

} // namespace kestrum
