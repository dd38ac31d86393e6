// Takeover in a real catalogue: issuing a token, holding an ended session, expiring the
// hold, and claiming the held shares (refusals and a successful claim).

#include "shares/writer/share_takeover.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/shares/share_catalogue_fixture.hpp"

namespace kestrum::testing {
namespace {

using namespace share_command;

// Repeating one byte makes the stored token easy to write in SQL: 0x11 becomes 32 hex digits of
// '1'.
ShareToken token_of(std::uint8_t byte) {
  ShareToken token;
  token.fill(byte);
  return token;
}

// The same length as the ShareHoldDuration{10, 0} in the constructor, in milliseconds; the two
// must change together.
constexpr std::int64_t kHoldMillis = 10'000;

// A session of `owner` that took out token 0x11, published two counted files (30 bytes)
// and ended with a hold of 10 seconds.
class ShareTakeoverTest : public ::testing::Test {
protected:
  // The order matters: a token is refused once the session has published, and a hold without a
  // token ends the session instead of keeping its shares. AddCounts carries the matching totals, 2
  // files and 10 + 20 = 30 bytes.
  ShareTakeoverTest() {
    issue(held_session, owner);
    fixture.apply_ok({share_publish(owner, held_session, {share_add("a", 10), share_add("b", 20)}),
                      AddCounts{{}, held_session, 2, 30}});
    // Taken from the fixture's clock before the hold runs, so tests can set now_ms to an exact
    // distance from the expiry.
    held_until = fixture.now_ms + kHoldMillis;
    fixture.apply_ok({HoldSession{owner, held_session, ShareHoldDuration{10, 0}}});
  }

  // Returns whether the token was issued. A refusal is an answer and not a failed round, so
  // apply_ok holds in both cases.
  bool issue(const SessionHandle& session, const ShareOwnerKey& key, std::uint8_t token = 0x11) {
    auto answer = make_share_answer_slot<ShareTakeoverIssueAnswer>();
    fixture.apply_ok({IssueTakeover{key, answer, session, token_of(token)}});
    return answer->take().value();
  }

  // Expects the round to succeed even when the claim is refused, since the refusal travels in the
  // answer. The outcome is dropped, so a test that needs the continuation applies ClaimTakeover
  // itself.
  std::optional<ShareClaimAnswer> claim(const SessionHandle& session, const ShareOwnerKey& key,
                                        ShareCaps caps = {}, std::uint8_t token = 0x11) {
    auto answer = make_share_answer_slot<ShareClaimAnswer>();
    auto outcome =
        fixture.apply({ClaimTakeover{caps, key, admitted, answer, token_of(token), session}});
    EXPECT_TRUE(outcome);
    return answer->take();
  }

  testing::ShareBatchFixture fixture;
  const ShareOwnerKey owner = make_share_owner_key("gina");
  const SessionHandle held_session = share_session(1);
  const SessionHandle claiming = share_session(2);
  std::int64_t held_until = 0;
  // Shared with the ClaimTakeover commands, so a test can preset the number of admitted files and
  // read it back after a claim.
  std::shared_ptr<std::atomic<std::uint64_t>> admitted =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

TEST_F(ShareTakeoverTest, ATokenIsIssuedOnlyBeforeTheFirstPublication) {
  const SessionHandle fresh = share_session(7);
  // This session has published nothing and has no row yet; issuing the token creates one, which
  // the count below includes.
  EXPECT_TRUE(issue(fresh, owner, 0x21));
  const SessionHandle published = share_session(8);
  fixture.apply_ok({share_publish(owner, published, {share_add("x", 1)})});
  EXPECT_FALSE(issue(published, owner, 0x22));
  EXPECT_EQ(fixture.rows().integer(
                "SELECT COUNT(*) FROM share_sessions WHERE takeover_token IS NOT NULL"),
            2)
      << "the held session's and the fresh one's";
}

// What a later claim needs stays: the row, its listing and both files. What others see goes: the
// count row is deleted and the visible total drops from 2 to 0.
TEST_F(ShareTakeoverTest, AHoldDetachesTheSessionAndKeepsItsShares) {
  testing::ShareRowsView& rows = fixture.rows();
  EXPECT_EQ(rows.integer("SELECT takeover_held_until_ms FROM share_sessions"), held_until);
  EXPECT_EQ(rows.integer("SELECT owner_key = x'' FROM share_sessions"), 1);
  EXPECT_EQ(rows.integer("SELECT listing_files FROM share_sessions"), 2);
  EXPECT_EQ(rows.integer("SELECT COUNT(*) FROM shares"), 2);
  EXPECT_EQ(rows.integer("SELECT COUNT(*) FROM share_counts"), 0);
  EXPECT_EQ(fixture.preview().visible_files.load(), 0U);
  EXPECT_EQ(fixture.observer().owners.back(), "gina");
}

TEST_F(ShareTakeoverTest, AHoldWithoutATokenEndsTheSession) {
  const SessionHandle plain = share_session(6);
  fixture.apply_ok({share_publish(owner, plain, {share_add("p", 1)})});
  // The hour asked for has no effect without a token, and the row gets no held-until time. The
  // files are left to the RemoveAllShares continuation, which is marked detached because the row
  // no longer belongs to the owner.
  auto outcome = fixture.apply({HoldSession{owner, plain, ShareHoldDuration{3600, 0}}});
  ASSERT_TRUE(outcome);
  ASSERT_TRUE((*outcome)[0].continuation);
  const auto& removal = std::get<RemoveAllShares>(*(*outcome)[0].continuation);
  EXPECT_TRUE(removal.detached);
  // The held session of the fixture also has an empty owner, but its held-until time and listing
  // keep it out of this count.
  EXPECT_EQ(fixture.rows().integer("SELECT COUNT(*) FROM share_sessions WHERE owner_key=x'' AND "
                                   "takeover_held_until_ms IS NULL AND listing_files IS NULL"),
            1);
}

TEST_F(ShareTakeoverTest, AHoldTimeBeyondTheMillisecondRangeFails) {
  const SessionHandle other = share_session(6);
  // The token makes the command a real hold, for which the time has to be converted.
  issue(other, owner, 0x33);
  // 9,223,372,036,854,776 seconds are 9,223,372,036,854,776,000 milliseconds, 193 more than a
  // signed 64-bit integer can hold, so the conversion fails before the clock is even added.
  auto failed =
      fixture.apply({HoldSession{owner, other, ShareHoldDuration{9'223'372'036'854'776, 0}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, "convert-hold");
}

TEST_F(ShareTakeoverTest, ExpireHoldAnswersTheRemainingTimeThenReleases) {
  // Returns the answer together with the continuation, because an expired hold is released in two
  // steps: this round ends the hold, and the continuation removes the shares.
  auto expire = [this] {
    auto answer = make_share_answer_slot<ShareExpireHoldAnswer>();
    auto outcome = fixture.apply({ExpireHold{owner, answer, held_session}});
    EXPECT_TRUE(outcome);
    return std::pair(answer->take().value(), outcome ? std::move((*outcome)[0].continuation)
                                                     : std::optional<ShareWriterCommand>());
  };
  // With 1500 ms left the answer is split into 1 second and 500,000,000 nanoseconds, and no
  // removal follows.
  fixture.now_ms = held_until - 1500;
  auto [early, none] = expire();
  EXPECT_EQ(early, ShareExpireHoldAnswer(ShareHoldStillHeld{1, 500'000'000}));
  EXPECT_FALSE(none);

  // The held-until millisecond itself counts as expired, the same limit that a claim applies.
  fixture.now_ms = held_until;
  auto [expired, removal] = expire();
  EXPECT_EQ(expired, ShareExpireHoldAnswer(ShareHoldExpired{}));
  ASSERT_TRUE(removal);
  EXPECT_EQ(fixture.rows().integer("SELECT takeover_token IS NULL FROM share_sessions"), 1);

  // The release cleared the hold, so asking again is answered with "not held" and does not fail.
  auto [again, nothing] = expire();
  EXPECT_EQ(again, ShareExpireHoldAnswer(ShareHoldNotHeld{}));
}

TEST_F(ShareTakeoverTest, ClaimRefusals) {
  // Refusals 1 to 3 write nothing.
  EXPECT_EQ(claim(claiming, owner, {}, 0x99), ShareClaimAnswer(ShareClaimRefusal::NoUsableHold))
      << "an unknown token";
  // The token alone is not enough: the claimant must have the owner key the session was held
  // under. The answer is the same as for an unknown token or an expired hold.
  EXPECT_EQ(claim(claiming, make_share_owner_key("mallory")),
            ShareClaimAnswer(ShareClaimRefusal::NoUsableHold))
      << "another owner";
  fixture.now_ms = held_until;
  EXPECT_EQ(claim(claiming, owner), ShareClaimAnswer(ShareClaimRefusal::NoUsableHold))
      << "at the held-until millisecond the hold is over";
  // One millisecond earlier the hold is valid again, so the next refusal is due to the claimant's
  // own shares.
  fixture.now_ms = held_until - 1;
  const SessionHandle busy = share_session(3);
  fixture.apply_ok({share_publish(owner, busy, {share_add("mine", 1)})});
  EXPECT_EQ(claim(busy, owner), ShareClaimAnswer(ShareClaimRefusal::ClaimantHasShares));
  // The row is found by its token, 0x11 in every byte, because the hold has emptied its owner key.
  const std::string held_row =
      "FROM share_sessions WHERE takeover_token=x'" + std::string(32, '1') + "'";
  EXPECT_EQ(fixture.rows().integer("SELECT takeover_held_until_ms " + held_row), held_until);
  EXPECT_EQ(
      fixture.rows().integer("SELECT COUNT(*) FROM shares WHERE session_key=(SELECT session_key " +
                             held_row + ")"),
      2);

  // A session still connected is not held.
  const SessionHandle live = share_session(4);
  // The token exists and the owner matches, but no HoldSession has run, which gives a different
  // refusal from an expired hold.
  issue(live, owner, 0x44);
  EXPECT_EQ(claim(claiming, owner, {}, 0x44), ShareClaimAnswer(ShareClaimRefusal::NotHeld));
  EXPECT_EQ(admitted->load(), 0U);
}

// With 99 files admitted and a cap of 100, the 2 held files would make 101. Unlike the refusals
// above, this one gives up the hold: the token and listing are cleared and a continuation removes
// the files.
TEST_F(ShareTakeoverTest, AClaimBeyondTheServerCapReleasesTheHeldSession) {
  constexpr std::uint64_t kCap = 100;
  admitted->store(kCap - 1);
  auto answer = make_share_answer_slot<ShareClaimAnswer>();
  auto outcome = fixture.apply({ClaimTakeover{ShareCaps{std::nullopt, kCap}, owner, admitted,
                                              answer, token_of(0x11), claiming}});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(answer->take(), ShareClaimAnswer(ShareClaimRefusal::ServerCapReached));
  // The refused claim leaves nothing behind in the shared counter.
  EXPECT_EQ(admitted->load(), kCap - 1);
  ASSERT_TRUE((*outcome)[0].continuation);
  EXPECT_TRUE(std::get<RemoveAllShares>(*(*outcome)[0].continuation).detached);
  EXPECT_EQ(fixture.rows().integer("SELECT takeover_token IS NULL AND listing_files IS NULL FROM "
                                   "share_sessions"),
            1);
}

// Three rows exist before the claim: the held session, the claimant and the sibling.
TEST_F(ShareTakeoverTest, AClaimMovesTheHeldSharesToTheNewSession) {
  // The claimant's own row (made by its token) gives way and hands its token over; the
  // owner's other session shares "a" as a primary copy.
  issue(claiming, owner, 0x22);
  const SessionHandle sibling = share_session(3);
  fixture.apply_ok(
      {share_publish(owner, sibling, {share_add("a", 10)}), AddCounts{{}, sibling, 1, 10}});

  const auto answer = claim(claiming, owner, ShareCaps{std::nullopt, 1000});
  ASSERT_TRUE(answer);
  const auto* taken = std::get_if<ShareTakenOver>(&*answer);
  ASSERT_NE(taken, nullptr);
  // The fingerprint is copied from the answer, so this comparison covers the numbers: 2 files and
  // 30 bytes, repeated in the listing.
  EXPECT_EQ(*taken, (ShareTakenOver{2, 30, 2, {2, 30, taken->listing.fingerprint}}));
  EXPECT_EQ(admitted->load(), 2U);

  testing::ShareRowsView& rows = fixture.rows();
  // Finds the row through the claimant's session instance, so the checks below hold whichever row
  // key the claim kept.
  const std::string moved = "(SELECT session_key FROM share_sessions WHERE session_instance=x'" +
                            testing::share_instance_hex(claiming) + "')";
  EXPECT_EQ(rows.integer("SELECT COUNT(*) FROM shares WHERE session_key=" + moved), 2);
  // The row carries the claimant's token 0x22 and no longer the claimed 0x11.
  EXPECT_EQ(rows.integer("SELECT takeover_token=x'" + std::string(32, '2') +
                         "' FROM share_sessions WHERE session_key=" + moved),
            1);
  EXPECT_EQ(rows.integer("SELECT takeover_held_until_ms IS NULL AND owner_key=CAST('gina' AS BLOB) "
                         "FROM share_sessions WHERE session_key=" +
                         moved),
            1);
  // The sibling already holds "a" as the owner's primary copy, so the claimed one becomes a
  // duplicate. File "b" has no such copy, hence 2 files and 1 duplicate in share_counts.
  EXPECT_EQ(
      rows.integer("SELECT duplicate FROM shares WHERE filename='a' AND session_key=" + moved), 1);
  EXPECT_EQ(rows.integer("SELECT files || '/' || duplicate_files = '2/1' FROM share_counts WHERE "
                         "session_instance=x'" +
                         testing::share_instance_hex(claiming) + "'"),
            1);
  EXPECT_EQ(rows.integer("SELECT COUNT(*) FROM share_sessions"), 2)
      << "the claimant's own row went";
}

} // namespace
} // namespace kestrum::testing
