#pragma once

// The session's side of holder proofs: starting a challenge when the schedule says so,
// and reporting a finished proof. The state and its rules are holder_proof_state.hpp;
// the logged-in wait (session_routing.hpp) runs the timer, the extension step
// (xkp_frame_handler.hpp) feeds the client's 9277 replies in.
//
// start_holder_proof (the timer said BeginInitial or BeginPeriodic): draws 16 bytes from
// the system random source (8 pick the piece, 8 seed the choice of file). An initial
// proof asks the share runtime for one of the session's counted files that carries a root
// (pick_rooted_share), only while the share is healthy
// (share_state_if_storage_healthy); a share error writes
//   "KESTRUM_XKP_HASH_DEGRADED user=.. ip=.. error_id=<share error id>"
// and no proof starts. A periodic proof (and a requested recheck) of a session that takes
// part in the backup exchange asks the registry's holder check (check_backup_holder,
// session_backup.hpp) for the root and size; other sessions find none. With a root the
// challenge starts and 9276 "<root hex> <piece>" is written; without one (or when the
// random source fails, which writes the same line with error_id=holder-proof-random)
// only the schedule advances.
// A challenge that cannot be framed ends the session with Rejected(Framing).
//
// prove_share_holder reports an outcome, in this order:
//   1. "KESTRUM_XKP_HASH_PROOF user=.. ip=.. result=<word> root=<16 hex digits>
//      piece=<n> elapsed_ms=<ms>", for every outcome;
//   2. a failure, while the share is healthy, asks the share runtime to take the root off
//      every file of the session (remove_share_root); a share error writes the
//      HASH_DEGRADED line and counts as nothing removed;
//   3. when a file lost the root: the root joins the session's failed proof roots (a
//      later attach of it is refused with code 4), "transfer.hash_proof_failed" is
//      recorded (record_hash_proof_failed) and 9275 "removed <reason> <root hex>" is
//      written; the verdict Mismatch for a mismatch, Missing for absent or timeout;
//   4. when nothing was removed: NothingRemoved, no line to the client; "ok" is Proven.
// The verdict is what the backup exchange records for participants
// (record_backup_holder_proof, which also writes the frames the registry answers, the
// registrations that waited for the proof); for other sessions it is only returned.
//
// The waits serve the session meanwhile (session_waits.hpp): no further frame is handled,
// and a close source ends the step with its code. Everything runs on the session's task.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "session/holder_proof_state.hpp"
#include "session/open_nap_session.hpp"
#include "session/session_step.hpp"
#include "vwb/registry/holders/holder_proof_verdict.hpp"

namespace kestrum {

// The message types of a challenge and of the client's answer to it.

struct HolderProofReport {
  SessionStep step = SessionStep::Continue;
  HolderProofVerdict verdict = HolderProofVerdict::Proven;
};

[[nodiscard]] boost::asio::awaitable<SessionStep> start_holder_proof(OpenNapSession& session,
                                                                     HolderProofKind kind);

[[nodiscard]] boost::asio::awaitable<HolderProofReport> prove_share_holder(OpenNapSession& session,
                                                                           HashProofRecord outcome);

// The logged-in wait's holder-proof branch, in two steps so that an idle wait runs no
// coroutine: poll_holder_proof_timer answers what is due now (a time-out clears the
// challenge) and, when nothing is, arms the session's timer for the next instant;
// serve_holder_proof_tick acts on what was due (SessionStep::Continue or a close code).
[[nodiscard]] HolderProofTick poll_holder_proof_timer(OpenNapSession& session);
[[nodiscard]] boost::asio::awaitable<SessionStep> serve_holder_proof_tick(OpenNapSession& session,
                                                                          HolderProofTick tick);

} // namespace kestrum
