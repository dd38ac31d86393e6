/*
 * Lets the stored shares of one session pass to another session of the same owner by means of a
 * token. Issuing creates a session row that carries the token, holding stamps that row with a
 * deadline and detaches it from its owner, and then either a claim before the deadline gives the
 * row a new identity or an expiry from the deadline on ends it. The share rows stay under the same
 * session_key throughout a claim, so only the session row, the duplicate marks and the counts have
 * to change. Each step returns its failure at once, and an answer slot is filled only once the
 * steps before it have succeeded.
 */
#include "shares/writer/share_takeover.hpp"

#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "shares/catalogue/share_identity.hpp"
#include "shares/catalogue/share_sql.hpp"
#include "shares/writer/share_batch_statements.hpp"
#include "shares/writer/share_writer_statements.hpp"

namespace kestrum {
namespace {

// The owner (?3) goes into both owner_key and takeover_owner; a claim is checked against the
// latter. The listing starts as zeros, not NULL, because a claim refuses a row whose listing is
// NULL.
constexpr std::string_view kIssueTakeoverRow =
    "INSERT INTO share_sessions (session_instance, session_generation, owner_key, "
    "listing_files, listing_bytes, listing_fingerprint, takeover_token, takeover_owner) VALUES "
    "(?1, ?2, ?3, 0, 0, 0, ?4, ?3)";
constexpr std::string_view kReadHold =
    "SELECT takeover_held_until_ms, takeover_token IS NOT NULL FROM share_sessions WHERE "
    "session_key=?1";
constexpr std::string_view kSetHold =
    "UPDATE share_sessions SET takeover_held_until_ms=?2 WHERE session_key=?1";
constexpr std::string_view kFindTakeover =
    "SELECT session_key, takeover_owner, takeover_held_until_ms, listing_files, listing_bytes, "
    "listing_fingerprint FROM share_sessions WHERE takeover_token=?1";
constexpr std::string_view kSumCountedShares =
    "SELECT COALESCE(SUM(counted), 0) FROM shares WHERE session_key=?1";
constexpr std::string_view kReadTakeoverPair =
    "SELECT takeover_token, takeover_owner FROM share_sessions WHERE session_key=?1";
// Identity, token and deadline change in one statement. With the deadline back to NULL, a later
// ExpireHold finds the row not held.
constexpr std::string_view kMoveSession =
    "UPDATE share_sessions SET session_instance=?2, session_generation=?3, owner_key=?4, "
    "takeover_token=?5, takeover_owner=?6, takeover_held_until_ms=NULL WHERE session_key=?1";
// A file is a duplicate when another session of the same owner has a counted file of that name
// which is not itself a duplicate. The hash is compared along with the name, so two names that
// merely share a hash do not match. The session's own rows are excluded as a source.
constexpr std::string_view kRecomputeDuplicates =
    "UPDATE shares SET duplicate=EXISTS(SELECT 1 FROM share_sessions AS ss JOIN shares AS v ON "
    "v.session_key=ss.session_key WHERE ss.owner_key=?2 AND ss.session_key<>?1 AND "
    "v.filename_hash=shares.filename_hash AND v.filename=shares.filename AND v.duplicate=0 AND "
    "v.counted=1) WHERE session_key=?1";
// SUM over no rows is NULL, hence the COALESCE. Rows given as counted/duplicate/size of 1/0/10,
// 1/1/20 and 0/1/30 yield 2 files, 30 bytes, 3 rows, 1 duplicate and 20 duplicate bytes: an
// uncounted row adds to the row count alone.
constexpr std::string_view kReadSessionTotals =
    "SELECT COALESCE(SUM(counted), 0), COALESCE(SUM(counted*size), 0), COUNT(*), "
    "COALESCE(SUM(counted*duplicate), 0), COALESCE(SUM(counted*duplicate*size), 0) FROM "
    "shares WHERE session_key=?1";

using namespace share_command;

// The view borrows the key's bytes, so the key must outlive it. No owner gives an empty view.
std::string_view owner_bytes(const ShareOwnerKey& owner) noexcept {
  return owner ? std::string_view(*owner) : std::string_view();
}

std::string_view token_bytes(const ShareToken& token) noexcept {
  return {reinterpret_cast<const char*>(token.data()), token.size()};
}

// The two fields are looked at by different requests: HoldSession needs a token to hold the row at
// all, ExpireHold goes by the deadline.
struct HoldState {
  std::optional<std::int64_t> held_until_ms;
  bool has_token = false;
};

std::expected<HoldState, ShareStepFailure> read_hold(ShareConnection& connection,
                                                     std::int64_t session_key) {
  constexpr std::string_view kStep = "read-hold";
  auto statement = share_query_row(connection, kStep, kReadHold, session_key);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  auto held_until = share_read(*statement, kStep, &Statement::read_optional_int64, 0);
  if (!held_until) {
    return std::unexpected(held_until.error());
  }
  auto token = share_read(*statement, kStep, &Statement::read_int64, 1);
  if (!token) {
    return std::unexpected(token.error());
  }
  return HoldState{*held_until, *token != 0};
}

// The session ends without a hold: as EndSession.
std::expected<ShareRequestOutcome, ShareStepFailure> end_without_hold(ShareBatchContext& context,
                                                                      const SessionHandle& session,
                                                                      const ShareOwnerKey& owner) {
  ShareRequestOutcome outcome;
  if (auto detached = detach_owner(context.connection, session, owner, outcome); !detached) {
    return std::unexpected(detached.error());
  }
  return outcome;
}

// The hold time in milliseconds, when it fits.
std::optional<std::int64_t> hold_millis(const ShareHoldDuration& hold) noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t millis = 0;
  // 2 seconds and 500,000,000 nanoseconds give 2000 + 500 = 2500; a remainder below a millisecond
  // is dropped. The last test is needed because a sum can fit the unsigned type and still exceed
  // the signed one that the deadline uses.
  if (__builtin_mul_overflow(hold.seconds, std::uint64_t{1000}, &millis) ||
      __builtin_add_overflow(millis, std::uint64_t{hold.nanoseconds / 1'000'000}, &millis) ||
      millis > kMax) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(millis);
}

// An owned copy of the row, since the statement that read it ends with find_takeover. The
// optionals keep NULL apart from zero, which apply_claim_takeover answers differently.
struct TakeoverRow {
  std::int64_t session_key = 0;
  std::optional<std::string> takeover_owner;
  std::optional<std::int64_t> held_until_ms;
  std::optional<std::int64_t> listing[3];
};

std::expected<std::optional<TakeoverRow>, ShareStepFailure>
find_takeover(ShareConnection& connection, const ShareToken& token) {
  constexpr std::string_view kStep = "read-takeover";
  auto found =
      share_query_optional_row(connection, kStep, kFindTakeover, as_blob(token_bytes(token)));
  if (!found) {
    return std::unexpected(found.error());
  }
  if (!*found) {
    return std::optional<TakeoverRow>();
  }
  CachedStatement& statement = **found;
  TakeoverRow row;
  auto key = share_read(statement, kStep, &Statement::read_int64, 0);
  auto owner = share_read(statement, kStep, &Statement::read_optional_blob, 1);
  auto held_until = share_read(statement, kStep, &Statement::read_optional_int64, 2);
  // All three reads have run by now; the first failed one in column order supplies the error.
  if (!key || !owner || !held_until) {
    return std::unexpected(!key ? key.error() : !owner ? owner.error() : held_until.error());
  }
  row.session_key = *key;
  row.takeover_owner = std::move(*owner);
  row.held_until_ms = *held_until;
  for (int column = 0; column < 3; ++column) {
    auto value = share_read(statement, kStep, &Statement::read_optional_int64, column + 3);
    if (!value) {
      return std::unexpected(value.error());
    }
    row.listing[column] = *value;
  }
  return std::optional<TakeoverRow>(std::move(row));
}

// Reserves `held` counted files in the runtime-wide count; false when the server total
// cap leaves no room.
bool reserve_admitted_files(const ClaimTakeover& claim, std::uint64_t held) {
  if (!claim.admitted_files) {
    return true;
  }
  std::atomic<std::uint64_t>& admitted = *claim.admitted_files;
  // Without a cap the files are still added, so the shared count stays complete.
  if (!claim.caps.server_total_cap) {
    admitted.fetch_add(held);
    return true;
  }
  const std::uint64_t cap = *claim.caps.server_total_cap;
  std::uint64_t current = admitted.load();
  // With a cap of 100 and 95 admitted, 5 more reach exactly 100 and are let in, while 6 are
  // refused. A sum that would wrap counts as over the cap.
  for (;;) {
    std::uint64_t next = 0;
    if (__builtin_add_overflow(current, held, &next) || next > cap) {
      return false;
    }
    // A failed exchange, spurious or because another thread moved the count, loads the present
    // value into current, and the loop tests the cap again with it.
    if (admitted.compare_exchange_weak(current, next)) {
      return true;
    }
  }
}

struct SessionTotals {
  std::int64_t counted_files = 0;
  std::int64_t counted_bytes = 0;
  std::int64_t rows = 0;
  std::int64_t duplicate_files = 0;
  std::int64_t duplicate_bytes = 0;
};

std::expected<SessionTotals, ShareStepFailure> read_session_totals(ShareConnection& connection,
                                                                   std::int64_t session_key) {
  constexpr std::string_view kStep = "takeover-totals";
  auto statement = share_query_row(connection, kStep, kReadSessionTotals, session_key);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  SessionTotals totals;
  // The targets are listed in the column order of kReadSessionTotals; a change to one needs the
  // same change to the other.
  if (auto read = share_read_integers(*statement, kStep,
                                      {&totals.counted_files, &totals.counted_bytes, &totals.rows,
                                       &totals.duplicate_files, &totals.duplicate_bytes});
      !read) {
    return std::unexpected(read.error());
  }
  return totals;
}

} // namespace

// Issues a token only to a session that has no row yet, since the token travels in the insert. A
// session that already has one, from an earlier issue for example, is left as it is and answered
// false. That is a normal outcome, not a failure.
std::expected<ShareRequestOutcome, ShareStepFailure>
apply_issue_takeover(ShareBatchContext& context, const IssueTakeover& issue) {
  auto key = select_session_key(context.connection, issue.session);
  if (!key) {
    return std::unexpected(key.error());
  }
  bool issued = false;
  if (!*key) {
    const ShareGenerationBytes generation = share_generation_bytes(issue.session.generation);
    if (auto inserted = share_execute(context.connection, "issue-takeover", kIssueTakeoverRow,
                                      as_blob(share_instance_bytes(issue.session.id)),
                                      as_blob(generation.view()), as_blob(owner_bytes(issue.owner)),
                                      as_blob(token_bytes(issue.token)));
        !inserted) {
      return std::unexpected(inserted.error());
    }
    issued = true;
  }
  if (issue.answer) {
    issue.answer->fill(issued);
  }
  return ShareRequestOutcome{};
}

// Puts a session on hold, or ends it outright when there is nothing to claim later: no row, or a
// row without a token. A held row keeps its token and gains a deadline, while its owner is
// detached and its count is taken away.
std::expected<ShareRequestOutcome, ShareStepFailure> apply_hold_session(ShareBatchContext& context,
                                                                        const HoldSession& hold) {
  ShareConnection& connection = context.connection;
  auto key = select_session_key(connection, hold.session);
  if (!key) {
    return std::unexpected(key.error());
  }
  if (!*key) {
    return end_without_hold(context, hold.session, hold.owner);
  }
  auto state = read_hold(connection, **key);
  if (!state) {
    return std::unexpected(state.error());
  }
  if (!state->has_token) {
    return end_without_hold(context, hold.session, hold.owner);
  }
  const std::optional<std::int64_t> millis = hold_millis(hold.hold);
  if (!millis) {
    return std::unexpected(share_check_failure("convert-hold"));
  }
  std::int64_t held_until = 0;
  // The deadline is an absolute time on the context's clock. A hold long enough to overflow it
  // fails the step instead of wrapping to a time already past.
  if (__builtin_add_overflow(context.clock(), *millis, &held_until)) {
    return std::unexpected(share_check_failure("hold-until"));
  }
  if (auto set = share_execute(connection, "hold-session", kSetHold, **key, held_until); !set) {
    return std::unexpected(set.error());
  }
  if (auto detached = detach_session_owner(connection, "hold-detach", **key); !detached) {
    return std::unexpected(detached.error());
  }
  ShareRequestOutcome outcome;
  auto siblings = probe_siblings(connection, owner_bytes(hold.owner), **key);
  if (!siblings) {
    return std::unexpected(siblings.error());
  }
  // Other sessions of the owner may now have files to promote. That work is handed back as a
  // continuation starting at the first cursor position, not done within this request.
  if (*siblings) {
    outcome.continuation =
        ShareWriterCommand(PromoteChunk{hold.owner, hold.session, kShareCursorStart});
  }
  auto taken = take_share_count(connection, hold.session);
  if (!taken) {
    return std::unexpected(taken.error());
  }
  outcome.owner_copy = hold.owner;
  // The files that were visible leave the server total: a count row with 12 visible files gives
  // -12, and no count row gives 0.
  outcome.visible_delta = *taken ? -(*taken)->visible_files : 0;
  outcome.count_changes.push_back(ShareCountChange{hold.session, false, 0});
  return outcome;
}

// Ends a held session once its deadline has come. A missing row and a row without a deadline are
// both answered as not held, and an early call is told the time left; in these cases nothing is
// changed, so the request can be sent again.
std::expected<ShareRequestOutcome, ShareStepFailure> apply_expire_hold(ShareBatchContext& context,
                                                                       const ExpireHold& expire) {
  ShareConnection& connection = context.connection;
  auto answer = [&expire](ShareExpireHoldAnswer value) {
    if (expire.answer) {
      expire.answer->fill(value);
    }
  };
  auto key = select_session_key(connection, expire.session);
  if (!key) {
    return std::unexpected(key.error());
  }
  if (!*key) {
    answer(ShareHoldNotHeld{});
    return ShareRequestOutcome{};
  }
  auto state = read_hold(connection, **key);
  if (!state) {
    return std::unexpected(state.error());
  }
  if (!state->held_until_ms) {
    answer(ShareHoldNotHeld{});
    return ShareRequestOutcome{};
  }
  // With the clock held at zero or above, the subtraction below cannot overflow, even for the
  // largest deadline.
  const std::int64_t now = std::max<std::int64_t>(context.clock(), 0);
  // A deadline of 10,500 at time 8,000 leaves 2,500 ms, answered as 2 seconds and 500,000,000
  // nanoseconds. At the deadline itself the hold has expired, which agrees with the test in
  // apply_claim_takeover, so one instant is never both claimable and expired.
  if (now < *state->held_until_ms) {
    const auto remaining = static_cast<std::uint64_t>(*state->held_until_ms - now);
    answer(ShareHoldStillHeld{remaining / 1000,
                              static_cast<std::uint32_t>(remaining % 1000) * 1'000'000});
    return ShareRequestOutcome{};
  }
  auto ended = end_without_hold(context, expire.session, expire.owner);
  // The failure goes back before the answer is filled, so the caller is not told of an expiry that
  // did not take place.
  if (!ended) {
    return ended;
  }
  answer(ShareHoldExpired{});
  return ended;
}

// Runs in a fixed order: checks that only read, then the reservation against the server cap, then
// the changes. Up to the reservation a refusal leaves the catalogue and the shared count as they
// were. After it, the held row takes over the claiming session's identity, the duplicate marks are
// recomputed, and the counts are added from the result.
std::expected<ShareRequestOutcome, ShareStepFailure>
apply_claim_takeover(ShareBatchContext& context, const ClaimTakeover& claim) {
  ShareConnection& connection = context.connection;
  auto answer = [&claim](ShareClaimAnswer value) {
    if (claim.answer) {
      claim.answer->fill(value);
    }
  };
  auto refuse = [&answer](ShareClaimRefusal refusal) {
    answer(refusal);
    return ShareRequestOutcome{};
  };

  auto found = find_takeover(connection, claim.token);
  if (!found) {
    return std::unexpected(found.error());
  }
  if (!*found) {
    return refuse(ShareClaimRefusal::NoUsableHold);
  }
  const TakeoverRow& held = **found;
  // A token presented by another owner gets the same answer as an unknown token.
  if (!held.takeover_owner || *held.takeover_owner != owner_bytes(claim.claimant)) {
    return refuse(ShareClaimRefusal::NoUsableHold);
  }
  // The token exists but its session has not been put on hold, which has a refusal of its own.
  if (!held.held_until_ms) {
    return refuse(ShareClaimRefusal::NotHeld);
  }
  if (!held.listing[0] || !held.listing[1] || !held.listing[2]) {
    return refuse(ShareClaimRefusal::NoUsableHold);
  }
  // A negative total cannot come from a valid listing, so it fails the step and is not answered as
  // a refusal.
  if (*held.listing[0] < 0 || *held.listing[1] < 0) {
    return std::unexpected(share_check_failure("negative-listing"));
  }
  if (context.clock() >= *held.held_until_ms) {
    return refuse(ShareClaimRefusal::NoUsableHold);
  }
  auto claiming_key = select_session_key(connection, claim.session);
  if (!claiming_key) {
    return std::unexpected(claiming_key.error());
  }
  // The claiming session may have a row, as it does after being issued a token of its own, but no
  // share rows: the two sets of files are not merged.
  if (*claiming_key) {
    auto has_shares = session_rows_remain(connection, "probe-takeover-to", **claiming_key);
    if (!has_shares) {
      return std::unexpected(has_shares.error());
    }
    if (*has_shares) {
      return refuse(ShareClaimRefusal::ClaimantHasShares);
    }
  }
  auto counted = share_query_int64(connection, "held-counted", kSumCountedShares, held.session_key);
  if (!counted) {
    return std::unexpected(counted.error());
  }
  // Checked before the cast below, which would turn a negative sum into a huge unsigned number.
  if (*counted < 0) {
    return std::unexpected(share_check_failure("held-counted-negative"));
  }
  // Comes after the other refusals, so that a claim turned down for them takes no room in the
  // shared count.
  if (!reserve_admitted_files(claim, static_cast<std::uint64_t>(*counted))) {
    // No room: the held session is released, and its rows go after the round.
    auto held_session = read_session_of_key(connection, held.session_key);
    if (!held_session) {
      return std::unexpected(held_session.error());
    }
    // Returned as a success although the claim is refused, because the release of the held session
    // has to stand. The claim names only the claiming session, which is why the held one was
    // looked up by its key.
    ShareRequestOutcome outcome;
    if (auto detached = detach_owner(connection, *held_session, claim.claimant, outcome);
        !detached) {
      return std::unexpected(detached.error());
    }
    answer(ShareClaimRefusal::ServerCapReached);
    return outcome;
  }

  // The claiming session's own token and owner are copied out here, because the row that holds
  // them is about to be deleted.
  std::optional<std::string> moved_token;
  std::optional<std::string> moved_owner;
  if (*claiming_key) {
    constexpr std::string_view kStep = "read-takeover-to";
    {
      // The enclosing braces end this statement before its row is deleted.
      auto statement = share_query_row(connection, kStep, kReadTakeoverPair, **claiming_key);
      if (!statement) {
        return std::unexpected(statement.error());
      }
      auto token = share_read(*statement, kStep, &Statement::read_optional_blob, 0);
      auto owner = share_read(*statement, kStep, &Statement::read_optional_blob, 1);
      if (!token || !owner) {
        return std::unexpected(!token ? token.error() : owner.error());
      }
      moved_token = std::move(*token);
      moved_owner = std::move(*owner);
    }
    // The claiming session's own row gives way, so that the held row can take its identity.
    if (auto removed = delete_session_row(connection, "remove-takeover-to", **claiming_key);
        !removed) {
      return std::unexpected(removed.error());
    }
    // The key is gone with its row, so its kept names go too. The entry under held.session_key
    // stays, since those share rows keep their key.
    context.name_keys.forget(**claiming_key);
  }
  const ShareGenerationBytes generation = share_generation_bytes(claim.session.generation);
  std::optional<BlobParam> token_param;
  std::optional<BlobParam> owner_param;
  // The held row takes on the claiming session's token in place of the one just used, so the
  // claimant can be held and claimed again under its own token.
  if (moved_token) {
    token_param = as_blob(*moved_token);
  }
  if (moved_owner) {
    owner_param = as_blob(*moved_owner);
  }
  // Has to follow the deletion above, or two rows would carry the claiming session's identity at
  // once.
  if (auto moved =
          share_execute(connection, "takeover-session", kMoveSession, held.session_key,
                        as_blob(share_instance_bytes(claim.session.id)), as_blob(generation.view()),
                        as_blob(owner_bytes(claim.claimant)), token_param, owner_param);
      !moved) {
    return std::unexpected(moved.error());
  }
  // The owner's other sessions may have gained or lost files during the hold, so the old marks
  // cannot be relied on. This runs after the move and before the totals are read, because those
  // sum the duplicate column.
  if (auto recomputed = share_execute(connection, "takeover-duplicates", kRecomputeDuplicates,
                                      held.session_key, as_blob(owner_bytes(claim.claimant)));
      !recomputed) {
    return std::unexpected(recomputed.error());
  }
  auto totals = read_session_totals(connection, held.session_key);
  if (!totals) {
    return std::unexpected(totals.error());
  }
  ShareRequestOutcome outcome;
  // The counted files are credited to the claiming session first, and the duplicates among them
  // are then reported by the call below. Both write into the same outcome.
  if (auto added = add_share_count(connection, claim.session, totals->counted_files,
                                   totals->counted_bytes, context.clock, outcome);
      !added) {
    return std::unexpected(added.error());
  }
  if (auto adjusted = adjust_duplicate_count(connection, claim.session, totals->duplicate_files,
                                             totals->duplicate_bytes, context.clock, outcome);
      !adjusted) {
    return std::unexpected(adjusted.error());
  }
  if (totals->counted_files < 0 || totals->counted_bytes < 0 || totals->rows < 0) {
    return std::unexpected(share_check_failure("takeover-negative-total"));
  }
  // The listing is the one read at the start; neither the move nor the recount touches its
  // columns.
  answer(ShareTakenOver{totals->counted_files, totals->counted_bytes, totals->rows,
                        ShareListing{*held.listing[0], *held.listing[1], *held.listing[2]}});
  return outcome;
}

} // namespace kestrum
