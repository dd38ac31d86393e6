/*
 * Asks the writer to store a takeover token or to move a previous session's shares, and turns its
 * answers into results for the session. Both coroutines check the submission, push a command that
 * shares an answer slot with the writer, await the reply, and only then take the slot. The reply
 * tells whether the command was applied and the slot what came of it, so an applied command with
 * an empty slot is a failure of its own.
 */
#include "shares/runtime/share_takeover_claim.hpp"

#include <algorithm>
#include <utility>

namespace kestrum {
namespace {

// Negative counts become 0, because a plain cast would turn -1 into 2^64 - 1.
std::uint64_t count_of(std::int64_t value) noexcept {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0));
}

} // namespace

boost::asio::awaitable<std::expected<ShareToken, std::string_view>>
issue_takeover_token(ShareSessionHandle& handle, std::optional<ShareToken> token) {
  // Stands before every early return, so the session stays marked even when there is no token or
  // the writer refuses; nothing here takes the mark back.
  handle.mark_takeover_issued();
  if (!token) {
    co_return std::unexpected(std::string_view("takeover-token-random"));
  }
  const ShareRuntimeHandle& runtime = handle.runtime();
  if (auto checked = check_share_submission(runtime, handle.session()); !checked) {
    co_return std::unexpected(share_error_id(checked.error()));
  }
  auto answer = make_share_answer_slot<ShareTakeoverIssueAnswer>();
  auto receiver =
      push_share_request(runtime.writer, runtime.executor,
                         share_command::IssueTakeover{handle.owner(), answer, handle.session(), *token});
  if (!receiver) {
    co_return std::unexpected(share_error_id(receiver.error()));
  }
  if (std::expected<void, ShareError> applied = co_await await_writer_reply(std::move(*receiver));
      !applied) {
    co_return std::unexpected(share_error_id(applied.error()));
  }
  const std::optional<ShareTakeoverIssueAnswer> stored = answer->take();
  if (!stored) {
    co_return std::unexpected(
        share_error_id(ShareError(share_check_failure("issue-takeover-answer-missing"))));
  }
  // The answer has two layers: an empty optional was handled above, while a false value inside it
  // is the writer declining to store the token.
  if (!*stored) {
    co_return std::unexpected(std::string_view("takeover-token-after-shares"));
  }
  co_return *token;
}

// The claim holds its own values and a share of the spool, so it does not refer back to the
// handle. A malformed text is not reported here: it leaves the token empty, and run_takeover_claim
// refuses it.
ShareTakeoverClaim make_takeover_claim(const ShareSessionHandle& handle,
                                       std::string_view token_text) {
  return ShareTakeoverClaim{protocol::parse_token_hex(token_text), handle.spool(), handle.runtime(),
                            handle.owner(), handle.session()};
}

boost::asio::awaitable<std::expected<ShareClaimResult, ShareError>>
run_takeover_claim(ShareTakeoverClaim claim) {
  // Tested before the token, so a session that already holds a claim result gets ClaimantHasShares
  // even if its token text was malformed too.
  if (claim.spool->holds_claim_result()) {
    co_return ShareClaimResult(ShareClaimRefusal::ClaimantHasShares);
  }
  if (!claim.token) {
    co_return ShareClaimResult(ShareClaimRefusal::NoUsableHold);
  }
  const ShareRuntimeHandle& runtime = claim.runtime;
  if (auto checked = check_share_submission(runtime, claim.session); !checked) {
    co_return std::unexpected(checked.error());
  }
  auto answer = make_share_answer_slot<ShareClaimAnswer>();
  auto receiver = push_share_request(
      runtime.writer, runtime.executor,
      share_command::ClaimTakeover{runtime.caps.read(), claim.owner, runtime.admitted_files,
                                   answer, *claim.token, claim.session});
  if (!receiver) {
    co_return std::unexpected(receiver.error());
  }
  if (std::expected<void, ShareError> applied = co_await await_writer_reply(std::move(*receiver));
      !applied) {
    co_return std::unexpected(applied.error());
  }
  std::optional<ShareClaimAnswer> claimed = answer->take();
  if (!claimed) {
    co_return std::unexpected(ShareError(share_check_failure("takeover-answer-missing")));
  }
  if (const auto* refused = std::get_if<ShareClaimRefusal>(&*claimed)) {
    co_return ShareClaimResult(*refused);
  }
  const auto& taken = std::get<ShareTakenOver>(*claimed);
  // The spool is written only after every refusal and failure has returned, so an unsuccessful
  // claim leaves its counts as they were.
  record_spool_claim_result(*claim.spool,
                            ShareSessionCounts{count_of(taken.counted_files),
                                               count_of(taken.counted_bytes), count_of(taken.rows)});
  co_return ShareClaimResult(taken.listing);
}

} // namespace kestrum
