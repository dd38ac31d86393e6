#pragma once

// Share takeover inside the share writer's round: a client that reconnects presents
// the token its previous session was given and takes over that session's shares instead
// of publishing them again.
//
//   IssueTakeover  before the session has published anything: its share_sessions row is
//                  made with the token, the owner key as owner and takeover owner, and an
//                  empty listing (0, 0, 0) that later publications keep; answer true. A
//                  session that has a row already gets false and nothing is written.
//   HoldSession    at the end of a session that holds a token: the row is held until now
//                  plus the hold time (UNIX ms; "convert-hold" when the time does not fit
//                  a signed 64-bit count of milliseconds, "hold-until" when the sum
//                  overflows) and detached (owner x'': out of search, browse and the
//                  owner's duplicate rule), keeping token, takeover owner and listing; the
//                  owner's duplicate copies are promoted chunk by chunk (continuation
//                  PromoteChunk) when the owner has another session; the count row is
//                  taken. Without a row or a token it is EndSession.
//   ExpireHold     not held (no row, no hold); still held with the remaining time, while
//                  now < held-until; else expired: detached as at EndSession.
//   ClaimTakeover  refused 1 for an unknown token, another takeover owner, an incomplete
//                  listing or a hold whose time is reached (now >= held-until); refused 2
//                  while the token's session has not ended; refused 3 when the claiming
//                  session has shares already; refused 4 when the server total cap leaves no
//                  room for the held counted files (the held session is then released,
//                  like an expired one). Otherwise the counted files are reserved in the
//                  runtime-wide admitted count (kept even if the round fails later), the
//                  claiming session's own row (possibly made by IssueTakeover) gives up its
//                  token and takeover owner to the held row and goes, the held row takes the
//                  claiming session's identity and owner, its duplicates are recomputed
//                  against the owner's other sessions, its count row is rebuilt, and the
//                  answer is taken over with its counts and the stored listing. Refusals
//                  1 to 3 write nothing.
// Answers go to the request's slot (share_writer_answers.hpp); HoldSession has none.
// Step ids of SQL failures (classified, fallback transaction): "issue-takeover",
// "read-hold", "hold-session", "hold-detach", "read-takeover", "probe-takeover-to",
// "held-counted", "read-takeover-to", "remove-takeover-to", "takeover-session",
// "takeover-duplicates", "takeover-totals"; of checks (transaction): "convert-hold",
// "hold-until", "negative-listing", "held-counted-negative", "takeover-negative-total".

#include <expected>

#include "shares/catalogue/share_error.hpp"
#include "shares/writer/share_batch_state.hpp"
#include "shares/writer/share_writer_request.hpp"

namespace kestrum {

[[nodiscard]] std::expected<ShareRequestOutcome, ShareStepFailure>
apply_issue_takeover(ShareBatchContext& context, const share_command::IssueTakeover& issue);

[[nodiscard]] std::expected<ShareRequestOutcome, ShareStepFailure>
apply_hold_session(ShareBatchContext& context, const share_command::HoldSession& hold);

[[nodiscard]] std::expected<ShareRequestOutcome, ShareStepFailure>
apply_expire_hold(ShareBatchContext& context, const share_command::ExpireHold& expire);

[[nodiscard]] std::expected<ShareRequestOutcome, ShareStepFailure>
apply_claim_takeover(ShareBatchContext& context, const share_command::ClaimTakeover& claim);

} // namespace kestrum
