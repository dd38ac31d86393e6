#pragma once

// Share takeover from the session side: the token a session takes out at login, and the
// claim a reconnecting client makes with the token of its previous session.
//
// issue_takeover_token (right after login, while the writer is healthy): marks the
// session's share as having a token (so its end holds the shares instead of ending them,
// share_session_handle.hpp), then asks the writer to store the 16 random bytes on the
// session's catalogue row, which must not exist yet. Answers the token, or an error id:
// "takeover-token-random" (the random source failed), "takeover-token-after-shares" (the
// session had published before), "share-storage-transaction" for an Applied reply without
// its answer ("issue-takeover-answer-missing"), or the submission's or the reply's
// ShareError id. The session goes on either way; no token reaches the client on failure.
//
// make_takeover_claim parses the token text (exactly 32 digits or lower-case letters a to
// f, high nibble first; anything else is an invalid token) and keeps what the claim needs.
// run_takeover_claim:
//   - refuses without asking the writer: 3 when the session holds a claim result
//     already, 1 for an invalid token;
//   - then the submission check, and ClaimTakeover with the share caps, the runtime-wide
//     admitted count and an answer slot;
//   - taken over: the moved session's counted files, bytes and rows become the session's
//     counts in its spool (record_spool_claim_result) and the stored listing (files,
//     bytes, fingerprint) is the answer; refused: the writer's code (1 to 4); Applied
//     with an empty slot: "takeover-answer-missing" (class transaction); a stale, failed or
//     unanswered request: its ShareError.
//
// Any thread; the awaiting runs on the caller's executor.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "protocol/shares/share_text.hpp"
#include "shares/catalogue/share_error.hpp"
#include "shares/runtime/share_session_handle.hpp"
#include "shares/writer/share_writer_answers.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<std::expected<ShareToken, std::string_view>>
issue_takeover_token(ShareSessionHandle& handle, std::optional<ShareToken> token);

struct ShareTakeoverClaim {
  std::optional<ShareToken> token; // none: the text was not a token
  std::shared_ptr<ShareSpool> spool;
  ShareRuntimeHandle runtime;
  ShareOwnerKey owner;
  SessionHandle session;
};

[[nodiscard]] ShareTakeoverClaim make_takeover_claim(const ShareSessionHandle& handle,
                                                     std::string_view token_text);

// The listing stored with the taken-over session, or the refusal.
using ShareClaimResult = std::variant<ShareListing, ShareClaimRefusal>;

[[nodiscard]] boost::asio::awaitable<std::expected<ShareClaimResult, ShareError>>
run_takeover_claim(ShareTakeoverClaim claim);

} // namespace kestrum
