// A session's share from login to logout against a scripted writer: opening against the
// live-session table, withdrawal (once, silent during shutdown, and silent for a session
// that never asked the writer for anything), ending or holding the share, takeover tokens
// and claims, the hold task and the cleanup watch's lines.

#include "shares/runtime/share_session_handle.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include "server/shares/share_catalogue_fixture.hpp"
#include "server/support/share_runtime_fixture.hpp"
#include "shares/runtime/share_hold_task.hpp"
#include "shares/runtime/share_takeover_claim.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using namespace share_command;
using testing::share_session;

class ShareSessionHandleTest : public ::testing::Test {
protected:
  ShareSessionHandle open(const SessionHandle& session, std::string_view user = "alice") {
    auto opened = open_login_share(fx.shared_services(), session, user);
    EXPECT_TRUE(opened.has_value()) << share_error_id(opened.error());
    return std::move(*opened);
  }
  // A share whose session has had a request admitted, as one that spooled a file has.
  ShareSessionHandle open_used(const SessionHandle& session, std::string_view user = "alice") {
    ShareSessionHandle handle = open(session, user);
    fx.admit_request(session);
    return handle;
  }
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink{[this](std::string_view line) { lines.emplace_back(line); }};
  testing::ShareRuntimeFixture fx;
};

TEST_F(ShareSessionHandleTest, ASameOrHigherGenerationRefusesTheOpen) {
  ShareSessionHandle current = open(share_session(1, 5));
  for (const std::uint64_t generation : {5u, 4u}) {
    auto refused = open_login_share(fx.shared_services(), share_session(1, generation), "alice");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ShareError::Kind::SessionStale);
  }
  // A newer generation replaces the entry; the old share's submissions are then stale.
  ShareSessionHandle newer = open(share_session(1, 6));
  EXPECT_FALSE(check_share_submission(fx.runtime(), share_session(1, 5)).has_value());
  EXPECT_TRUE(check_share_submission(fx.runtime(), share_session(1, 6)).has_value());
  EXPECT_EQ(*current.owner(), "alice");
}

TEST_F(ShareSessionHandleTest, AnUnhealthyOrClosedWriterRefusesTheOpen) {
  fx.scripted().close();
  auto refused = open_login_share(fx.shared_services(), share_session(1), "alice");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ShareError::Kind::WriterQueueClosed);
}

TEST_F(ShareSessionHandleTest, WithdrawalEndsTheShareOnceAndWatchesTheAnswer) {
  fx.scripted().answer = [](ShareWriterRequest&) {
    return ShareWriterReply{ShareWriterReply::Kind::Stale, {}};
  };
  ShareSessionHandle handle = open_used(share_session(1));
  ASSERT_EQ(withdraw_share_session(handle), (std::expected<bool, ShareError>(true)));
  EXPECT_EQ(withdraw_share_session(handle), (std::expected<bool, ShareError>(false)));
  fx.drive_until([&] { return !lines.empty(); });

  EXPECT_EQ(fx.scripted().seen_of<EndSession>().size(), 1u);
  EXPECT_TRUE(fx.scripted().seen_of<HoldSession>().empty());
  EXPECT_EQ(lines, std::vector<std::string>{
                       "KESTRUM_SHARE_SESSION_CLEANUP_FAILED error_id=share-session-stale\n"});
  EXPECT_FALSE(check_share_submission(fx.runtime(), share_session(1)).has_value());
  EXPECT_TRUE(handle.spool()->status().closed);
}

// The spool is made on first use, so a release can come before it, after it, or race it:
// the spool every caller gets is one and the same, and it is closed once the share ended,
// with the files a spooled add counted given back.
TEST_F(ShareSessionHandleTest, TheSpoolMadeOnFirstUseIsOneAndClosedOnceTheShareEnded) {
  ShareSessionHandle before = open(share_session(1), "alice");
  const std::shared_ptr<ShareSpool> early = before.spool();
  EXPECT_EQ(before.spool(), early);
  EXPECT_FALSE(early->status().closed);
  ASSERT_TRUE(withdraw_share_session(before).has_value());
  EXPECT_TRUE(early->status().closed);
  EXPECT_EQ(before.spool(), early);

  ShareSessionHandle after = open(share_session(2), "bob");
  ASSERT_TRUE(withdraw_share_session(after).has_value());
  EXPECT_TRUE(after.spool()->status().closed);

  for (int round = 0; round < 200; ++round) {
    ShareSessionHandle raced = open(share_session(static_cast<std::uint8_t>(10 + round)), "carol");
    std::shared_ptr<ShareSpool> first;
    std::shared_ptr<ShareSpool> second;
    std::thread maker([&] { first = raced.spool(); });
    std::thread other([&] { second = raced.spool(); });
    raced.release_session_spool();
    maker.join();
    other.join();
    ASSERT_EQ(first, second);
    ASSERT_TRUE(first->status().closed) << "round " << round;
    ASSERT_EQ(raced.spool(), first);
  }
}

TEST_F(ShareSessionHandleTest, AWatchStoppedWithTheRuntimeReportsNothing) {
  fx.scripted().hold = true;
  ShareSessionHandle handle = open_used(share_session(1));
  ASSERT_TRUE(withdraw_share_session(handle).value());
  fx.drive_until([&] { return !fx.scripted().held.empty(); });
  fx.run([&]() { return stop_share_runtime_tasks(fx.services(), std::chrono::seconds(1)); });
  fx.scripted().close();
  fx.settle();
  EXPECT_TRUE(lines.empty());
}

TEST_F(ShareSessionHandleTest, LogoutDuringShutdownSubmitsNothing) {
  ShareSessionHandle handle = open_used(share_session(1));
  fx.runtime().shared.shutdown->store(true);
  EXPECT_EQ(withdraw_share_session(handle), (std::expected<bool, ShareError>(false)));
  {
    ShareSessionHandle abandoned = open_used(share_session(2));
  }
  fx.settle();
  EXPECT_TRUE(fx.scripted().seen.empty());
  EXPECT_FALSE(check_share_submission(fx.runtime(), share_session(2)).has_value());
}

TEST_F(ShareSessionHandleTest, AnAbandonedShareEndsWithoutAWatchAndLogsAFailedSubmission) {
  {
    ShareSessionHandle abandoned = open_used(share_session(1));
  }
  fx.settle();
  EXPECT_EQ(fx.scripted().seen_of<EndSession>().size(), 1u);
  EXPECT_TRUE(lines.empty());

  ShareSessionHandle second = open_used(share_session(2));
  fx.scripted().close();
  {
    ShareSessionHandle dropped = std::move(second);
  }
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_SHARE_ABANDONED_CLEANUP_FAILED "
                                            "error_id=share-writer-queue-closed\n"});
}

// The writer holds nothing of a session none of whose requests was admitted, so its end
// is not sent; but a takeover token or a newer generation in its place still sends it.
TEST_F(ShareSessionHandleTest, OnlyASessionTheWriterMayHoldRowsOfEndsThere) {
  enum class Ending { Withdrawn, Dropped };
  struct Case {
    const char* what;
    bool admitted;     // a request of the session passed the submission check
    bool refused;      // a request was refused (the writer was unhealthy) instead
    bool token;        // a takeover token was issued
    bool replaced;     // a newer generation of the session opened its share first
    Ending ending;
    std::size_t ends;  // EndSession requests the end sends
    std::size_t holds; // HoldSession requests
  };
  const std::vector<Case> cases{
      {"never asked, withdrawn", false, false, false, false, Ending::Withdrawn, 0, 0},
      {"never asked, dropped", false, false, false, false, Ending::Dropped, 0, 0},
      {"asked, dropped", true, false, false, false, Ending::Dropped, 1, 0},
      {"token without a request", false, false, true, false, Ending::Withdrawn, 0, 1},
      {"replaced by a newer generation", false, false, false, true, Ending::Withdrawn, 1, 0},
      // Last: the writer stays unhealthy for good.
      {"only refused requests", false, true, false, false, Ending::Withdrawn, 0, 0},
  };
  std::uint8_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fx.scripted().seen.clear();
    const std::uint8_t n = id++;
    const SessionHandle session = share_session(n, 1);
    std::optional<ShareSessionHandle> handle(open(session));
    if (c.admitted) {
      fx.admit_request(session);
    }
    if (c.refused) {
      fx.runtime().shared.health->mark_unhealthy(ShareStorageFailureClass::Io);
      ASSERT_FALSE(check_share_submission(fx.runtime(), session).has_value());
    }
    if (c.token) {
      handle->mark_takeover_issued();
    }
    std::optional<ShareSessionHandle> newer;
    if (c.replaced) {
      newer.emplace(open(share_session(n, 2)));
    }
    if (c.ending == Ending::Withdrawn) {
      EXPECT_EQ(withdraw_share_session(*handle),
                (std::expected<bool, ShareError>(c.ends + c.holds > 0)));
    }
    handle.reset();
    fx.settle();
    EXPECT_EQ(fx.scripted().seen_of<EndSession>().size(), c.ends);
    EXPECT_EQ(fx.scripted().seen_of<HoldSession>().size(), c.holds);
    EXPECT_FALSE(check_share_submission(fx.runtime(), session).has_value());
    if (newer) {
      // The newer generation's entry stays, and its own end is sent once it has asked.
      fx.admit_request(newer->session());
      ASSERT_TRUE(withdraw_share_session(*newer).value());
      fx.settle();
    }
  }
  fx.settle();
  EXPECT_TRUE(lines.empty());
}

TEST_F(ShareSessionHandleTest, TokenIssueAnswers) {
  struct Case {
    const char* what;
    std::optional<bool> stored; // none: the writer leaves the answer slot empty
    std::expected<ShareToken, std::string_view> expected;
  };
  const ShareToken token{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::vector<Case> cases{
      {"stored", true, token},
      {"the session published first", false,
       std::unexpected(std::string_view("takeover-token-after-shares"))},
      {"no answer", std::nullopt, std::unexpected(std::string_view("share-storage-transaction"))},
  };
  std::uint8_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fx.scripted().answer = [&](ShareWriterRequest& request) {
      if (auto* issue = std::get_if<IssueTakeover>(&request.command); issue && c.stored) {
        issue->answer->fill(*c.stored);
      }
      return ShareWriterReply{};
    };
    ShareSessionHandle handle = open(share_session(n++));
    EXPECT_EQ(fx.run([&]() { return issue_takeover_token(handle, token); }), c.expected);
    EXPECT_TRUE(handle.takeover_issued());
  }
  // Without random bytes nothing is asked, but the share is still held at its end.
  ShareSessionHandle handle = open(share_session(9));
  EXPECT_EQ(fx.run([&]() { return issue_takeover_token(handle, std::nullopt); }),
            (std::expected<ShareToken, std::string_view>(
                std::unexpected(std::string_view("takeover-token-random")))));
  EXPECT_EQ(fx.scripted().seen_of<IssueTakeover>().size(), cases.size());
  EXPECT_TRUE(handle.takeover_issued());
}

TEST_F(ShareSessionHandleTest, OnlyASessionWithATokenIsHeldAndItsHoldTaskAsksAgainWhileHeld) {
  std::vector<ShareExpireHoldAnswer> expiries{ShareHoldStillHeld{100, 0}, ShareHoldExpired{}};
  fx.scripted().answer = [&](ShareWriterRequest& request) {
    if (auto* expire = std::get_if<ExpireHold>(&request.command)) {
      expire->answer->fill(expiries.front());
      expiries.erase(expiries.begin());
    }
    return ShareWriterReply{};
  };
  ShareSessionHandle plain = open_used(share_session(1));
  ShareSessionHandle tokened = open_used(share_session(2), "bob");
  tokened.mark_takeover_issued();
  ASSERT_TRUE(withdraw_share_session(plain).value());
  ASSERT_TRUE(withdraw_share_session(tokened).value());
  fx.settle();

  const std::vector<EndSession> ended = fx.scripted().seen_of<EndSession>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].session, share_session(1));
  const std::vector<HoldSession> held = fx.scripted().seen_of<HoldSession>();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].session, share_session(2));
  EXPECT_EQ(held[0].hold.seconds, 3600u);

  fx.clock().advance(3599s);
  fx.settle();
  EXPECT_TRUE(fx.scripted().seen_of<ExpireHold>().empty());
  fx.clock().advance(1s);
  fx.drive_until([&] { return fx.scripted().seen_of<ExpireHold>().size() == 1; });
  // Still held for 100 s more: the task sleeps again instead of ending.
  fx.drive_until([&] { return fx.clock().sleepers() == 1; });
  fx.clock().advance(99s);
  fx.settle();
  EXPECT_EQ(fx.scripted().seen_of<ExpireHold>().size(), 1u);
  fx.clock().advance(1s);
  fx.drive_until([&] { return fx.scripted().seen_of<ExpireHold>().size() == 2; });
  fx.drive_until([&] { return fx.clock().sleepers() == 0; });
  EXPECT_TRUE(expiries.empty());
  EXPECT_TRUE(lines.empty());
}

TEST_F(ShareSessionHandleTest, AHoldTaskWithoutAnAnswerLogsTheFailure) {
  const SessionHandle session = share_session(3);
  auto make = [&]() {
    return run_hold_task(fx.runtime(), ShareHoldDuration{1, 0}, make_share_owner_key("carol"),
                         session);
  };
  bool done = false;
  boost::asio::co_spawn(fx.io, make(), [&](std::exception_ptr) { done = true; });
  fx.drive_until([&] { return fx.clock().sleepers() == 1; });
  fx.clock().advance(1s);
  fx.drive_until([&] { return done; });
  EXPECT_EQ(lines, std::vector<std::string>{
                       "KESTRUM_SHARE_TAKEOVER_EXPIRY_FAILED error_id=share-storage-transaction\n"});
}

TEST_F(ShareSessionHandleTest, ClaimsRefusedBeforeTheWriterAndTakenOver) {
  fx.scripted().answer = [](ShareWriterRequest& request) {
    if (auto* claim = std::get_if<ClaimTakeover>(&request.command)) {
      claim->answer->fill(ShareTakenOver{4, 400, 5, {6, 600, 77}});
    }
    return ShareWriterReply{};
  };
  ShareSessionHandle handle = open(share_session(1));
  // Not a token: refused with 1, without a request.
  auto invalid = fx.run([&]() {
    ShareTakeoverClaim claim = make_takeover_claim(handle, "xyz");
    return run_takeover_claim(std::move(claim));
  });
  EXPECT_EQ(invalid, (std::expected<ShareClaimResult, ShareError>(ShareClaimRefusal::NoUsableHold)));
  EXPECT_TRUE(fx.scripted().seen_of<ClaimTakeover>().empty());

  const std::string token(32, 'a');
  auto taken = fx.run([&]() {
    ShareTakeoverClaim claim = make_takeover_claim(handle, token);
    return run_takeover_claim(std::move(claim));
  });
  EXPECT_EQ(taken, (std::expected<ShareClaimResult, ShareError>(ShareListing{6, 600, 77})));
  EXPECT_EQ(read_spool_claim_result(*handle.spool()), (ShareClaimCounts{4, 400}));
  EXPECT_EQ(handle.spool()->counts(), (ShareSessionCounts{4, 400, 5}));

  // A second claim by the same session: refused with 3, without a request.
  auto again = fx.run([&]() {
    ShareTakeoverClaim claim = make_takeover_claim(handle, token);
    return run_takeover_claim(std::move(claim));
  });
  EXPECT_EQ(again,
            (std::expected<ShareClaimResult, ShareError>(ShareClaimRefusal::ClaimantHasShares)));
  EXPECT_EQ(fx.scripted().seen_of<ClaimTakeover>().size(), 1u);
}

} // namespace
} // namespace kestrum
