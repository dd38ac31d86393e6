#pragma once

// One round of the share writer, applied in one transaction (apply_share_batch), and the
// application of one request inside it (apply_writer_request).
//
// apply_share_batch, in order:
//   1. a writer already unhealthy fails the round with "commit-after-unhealthy" and its
//      class, writing nothing;
//   2. the mutation sequence goes odd (share_publication_counters.hpp); a word already
//      odd, a count that would pass 2^63-1, or a lost compare-and-swap fails the round
//      with "begin-mutation-publication" (commit);
//   3. "BEGIN DEFERRED" ("begin-batch"), then every request in round order; the first
//      failure fails the round;
//   4. the visible deltas are summed ("sum-count-delta", commit) and the new server
//      total computed from the preview row counter ("preview-row-counter", commit, when it
//      would go below 0 or overflow); the word index's round step (finish_round,
//      share_word_index.hpp); the health is read again ("commit-after-unhealthy");
//   5. "COMMIT" ("commit-batch", classified with the fallback commit);
//   6. the preview row counter moves to the new total by compare-and-swap (its high-water
//      mark follows), and the mutation sequence is published even: 2 more per request.
//      A lost compare-and-swap fails the round with "publish-committed-observability"
//      (commit) although the data stays committed: nothing is published to the observer
//      and no continuation is returned;
//   7. the observer hears of the round (share_observer.hpp): every session whose count row
//      changed and remains (the last change of each session), every owner copy, and each
//      not-added notice whose kind (0 or 1) the session has not been told of yet (the
//      session's mark is set when the observer reports the notice sent);
//   8. the marks of every session that ended or went on hold in the round are dropped.
// On a failure in 3 to 5 the transaction is rolled back, the word index's queue and
// backlog go back to what they were before the round, and the mutation sequence goes
// back to its value before the round. The preview row counter, the observer and the marks
// are not touched by a failed round. Marking the writer unhealthy is the writer's own
// step (share_writer.hpp), so that a stop that interrupts a statement marks nothing.
//
// apply_writer_request, per command (share_writer_request.hpp):
//   Shutdown         fails with "shutdown-in-batch" (a Shutdown never belongs in a round).
//   EndSession       detach_owner (share_writer_statements.hpp).
//   AddCounts        add_share_count with the two deltas; its notices go to the outcome.
//   RemoveAllShares  one chunk of at most 1000 rows: detached, the chunk's primary copies
//                    are promoted in the owner's other sessions and the rows deleted; live,
//                    the chunk's duplicates leave the session's counts, its primaries are
//                    promoted, and with a listing the deleted files leave the listing
//                    ("listing-chunk-size" for a negative size) and the session row stays.
//                    Continues with itself while rows remain; then deletes the session row
//                    unless it stays.
//   PublishChunk     share_chunk_publication.hpp.
//   RootUpdate       Clear: every file of the session with the root loses it; answer
//                    Cleared. Attach: attach_share_root per item; answer the statuses.
//   PromoteChunk     promote_chunk over the next chunk; continues while chunks remain.
//   IssueTakeover, HoldSession, ExpireHold, ClaimTakeover: share_takeover.hpp.
//
// Runs on the writer thread only.

#include <expected>
#include <span>
#include <vector>

#include "shares/catalogue/share_error.hpp"
#include "shares/writer/share_batch_state.hpp"
#include "shares/writer/share_word_index.hpp"
#include "shares/writer/share_writer_request.hpp"

namespace kestrum {

[[nodiscard]] std::expected<ShareRequestOutcome, ShareStepFailure>
apply_writer_request(ShareBatchContext& context, ShareWriterCommand& command);

// One outcome per request of `round`, in round order. With `timing` MayWait the round's
// new rows may wait for a later round's index step (share_word_index.hpp); an empty
// round with WithRound only indexes the backlog.
[[nodiscard]] std::expected<std::vector<ShareRequestOutcome>, ShareStepFailure>
apply_share_batch(ShareBatchContext& context, std::span<ShareWriterRequest> round,
                  ShareIndexTiming timing = ShareIndexTiming::WithRound);

} // namespace kestrum
