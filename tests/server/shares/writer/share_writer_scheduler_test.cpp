// How the share writer sorts requests and forms rounds: lanes, weights, per-session
// alternation, the budget, and stale requests.

#include "shares/writer/share_writer_scheduler.hpp"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "server/shares/share_catalogue_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "shares/writer/share_writer.hpp"

namespace kestrum {
namespace {

using testing::share_session;

// The spool gets max(start, end) entries, so both bounds lie within it even for a reversed chunk:
// chunk_of(a, 5, 3) makes five entries.
ShareWriterCommand chunk_of(const SessionHandle& session, std::size_t start, std::size_t end) {
  std::vector<SpoolOperation> entries(std::max(start, end), testing::share_add("f", 1));
  return share_command::PublishChunk{nullptr, testing::share_spool(std::move(entries)), session,
                                     start, end};
}

// No reply sender is attached, so these requests cannot be awaited; a test that looks at the
// answer builds its ShareWriterRequest itself.
ShareWriterRequest request_of(ShareWriterCommand command) {
  return ShareWriterRequest{std::nullopt, std::move(command)};
}

// (session id byte, chunk start) of each request, in round order.
std::vector<std::pair<int, std::size_t>> chunks_in(const std::vector<ShareWriterRequest>& round) {
  std::vector<std::pair<int, std::size_t>> out;
  for (const ShareWriterRequest& request : round) {
    // std::get throws if the command is of another kind, so this helper suits only rounds made up
    // wholly of chunks.
    const auto& chunk = std::get<share_command::PublishChunk>(request.command);
    out.emplace_back(chunk.session.id.bytes[0], chunk.start);
  }
  return out;
}

TEST(ShareWriterRequest, LanesAndWeights) {
  using namespace share_command;
  const SessionHandle a = share_session(1);
  struct Expected {
    const char* what;
    ShareWriterCommand command;
    ShareWriterLane lane;
    std::uint64_t weight;
    bool stale_checked;
  };
  RootAttach three{
      {ShareRootItem{"a", 1, {}}, ShareRootItem{"b", 1, {}}, ShareRootItem{"c", 1, {}}}};
  // The weight is a chunk's length, an attach's item count, or a flat 1000 for removals and
  // promotions. It never drops below 1 for work that joins rounds: the chunk from 5 to 3 and the
  // empty attach both weigh 1. Only Shutdown weighs 0, as it is held apart. RootUpdate changes
  // lane with its payload, and RemoveAllShares is checked for staleness only when it is not
  // detached.
  const Expected cases[] = {
      {"shutdown", Shutdown{}, ShareWriterLane::Held, 0, false},
      {"end session", EndSession{nullptr, a}, ShareWriterLane::Control, 1, false},
      {"add counts", AddCounts{{}, a, 1, 1}, ShareWriterLane::Control, 1, true},
      {"live removal", RemoveAllShares{nullptr, a, false}, ShareWriterLane::PerSession, 1000, true},
      {"detached removal", RemoveAllShares{nullptr, a, true}, ShareWriterLane::PerSession, 1000,
       false},
      {"chunk of 10", chunk_of(a, 5, 15), ShareWriterLane::PerSession, 10, true},
      {"chunk ending before its start", chunk_of(a, 5, 3), ShareWriterLane::PerSession, 1, true},
      {"root clear", RootUpdate{RootClear{}, nullptr, a}, ShareWriterLane::PerSession, 1, true},
      {"root attach", RootUpdate{three, nullptr, a}, ShareWriterLane::Background, 3, true},
      {"empty root attach", RootUpdate{RootAttach{}, nullptr, a}, ShareWriterLane::Background, 1,
       true},
      {"hold", HoldSession{nullptr, a, {}}, ShareWriterLane::Control, 1, false},
      {"expire", ExpireHold{nullptr, nullptr, a}, ShareWriterLane::Control, 1, false},
      {"promote", PromoteChunk{nullptr, a, 0}, ShareWriterLane::PerSession, 1000, false},
      {"claim", ClaimTakeover{{}, nullptr, nullptr, nullptr, {}, a}, ShareWriterLane::Control, 1,
       true},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(share_writer_lane(c.command), c.lane);
    EXPECT_EQ(share_writer_weight(c.command), c.weight);
    EXPECT_EQ(share_writer_checks_staleness(c.command), c.stale_checked);
  }
}

class ShareWriterRounds : public ::testing::Test {
protected:
  // Only sessions 1 to 3 are registered, so a staleness-checked request for another id, such as 9
  // below, counts as stale.
  ShareWriterRounds() {
    for (std::uint8_t n = 1; n <= 3; ++n) {
      (void)sessions.register_session_entry(share_session(n));
    }
  }
  ShareSessionTable sessions;
  ShareWriterScheduler scheduler;
};

TEST_F(ShareWriterRounds, SessionsAlternateWithinARound) {
  const SessionHandle a = share_session(1);
  const SessionHandle b = share_session(2);
  scheduler.place(request_of(chunk_of(a, 0, 10)));
  scheduler.place(request_of(chunk_of(a, 10, 20)));
  scheduler.place(request_of(chunk_of(a, 20, 30)));
  scheduler.place(request_of(chunk_of(b, 0, 10)));
  // Each session gives one chunk per turn while it has any: a gives 0, b gives 0, then a alone
  // gives 10 and 20. The total weight is 40, so the budget does not cut the round short.
  const auto round = scheduler.form_round(kShareRoundBudget, sessions);
  EXPECT_EQ(chunks_in(round),
            (std::vector<std::pair<int, std::size_t>>{{1, 0}, {2, 0}, {1, 10}, {1, 20}}));
  EXPECT_TRUE(scheduler.idle());
}

TEST_F(ShareWriterRounds, ControlComesFirstAndAlone) {
  const SessionHandle a = share_session(1);
  scheduler.place(request_of(chunk_of(a, 0, 10)));
  scheduler.place(request_of(share_command::RootUpdate{share_command::RootAttach{}, nullptr, a}));
  scheduler.place(request_of(share_command::EndSession{nullptr, a}));
  scheduler.place(request_of(share_command::AddCounts{{}, a, 1, 1}));

  // The control requests were placed last, yet they form the first round by themselves although
  // the budget has room for more. Each later call moves on to the next lane that has work.
  const auto control = scheduler.form_round(kShareRoundBudget, sessions);
  ASSERT_EQ(control.size(), 2U);
  // index() is the position of the alternative in the ShareWriterCommand variant: 1 is EndSession
  // and 2 is AddCounts. Reordering the variant breaks these checks. The two also keep the order in
  // which they were placed.
  EXPECT_EQ(control[0].command.index(), 1U);
  EXPECT_EQ(control[1].command.index(), 2U);
  const auto per_session = scheduler.form_round(kShareRoundBudget, sessions);
  ASSERT_EQ(per_session.size(), 1U);
  EXPECT_EQ(per_session[0].command.index(), 4U);
  const auto background = scheduler.form_round(kShareRoundBudget, sessions);
  ASSERT_EQ(background.size(), 1U);
  EXPECT_EQ(background[0].command.index(), 5U);
  EXPECT_TRUE(scheduler.idle());
}

TEST_F(ShareWriterRounds, TheRequestThatReachesTheBudgetStillJoins) {
  const SessionHandle a = share_session(1);
  const SessionHandle b = share_session(2);
  const SessionHandle c = share_session(3);
  scheduler.place(request_of(chunk_of(a, 0, 500)));
  scheduler.place(request_of(chunk_of(b, 0, 499)));
  scheduler.place(request_of(share_command::RemoveAllShares{nullptr, c, false}));
  scheduler.place(request_of(chunk_of(a, 500, 501)));
  // Turns run a, b, c: 500 + 499 = 999 is still under the budget, so c's removal of 1000 is taken
  // whole and brings the round to 1999. The budget is thus tested before a request is added, not
  // against the sum it would make.
  const auto round = scheduler.form_round(kShareRoundBudget, sessions);
  ASSERT_EQ(round.size(), 3U) << "999 and then 1000 make one round of 1999";
  std::uint64_t weight = 0;
  for (const ShareWriterRequest& request : round) {
    weight += share_writer_weight(request.command);
  }
  EXPECT_EQ(weight, 1999U);
  EXPECT_FALSE(scheduler.idle()) << "a's second chunk waits for the next round";
}

TEST_F(ShareWriterRounds, AStaleRequestIsAnsweredAndCostsNothing) {
  boost::asio::io_context io;
  const SessionHandle gone = share_session(9);
  const SessionHandle a = share_session(1);
  auto [reply, receiver] = make_one_shot<ShareWriterReply>(io.get_executor());
  // This one carries a real reply sender, because the Stale answer is sent from inside form_round
  // and the test has to receive it.
  scheduler.place(ShareWriterRequest{std::move(reply), chunk_of(gone, 0, 999)});
  scheduler.place(request_of(chunk_of(a, 0, 999)));
  // A detached removal is never stale.
  scheduler.place(request_of(share_command::RemoveAllShares{nullptr, gone, true}));
  const auto round = scheduler.form_round(kShareRoundBudget, sessions);
  ASSERT_EQ(round.size(), 2U);
  // Index 4 is a's chunk and 3 is the detached removal. Dropping the stale chunk still uses up
  // session 9's turn, so a comes next and session 9's removal follows. The round weighs 999 +
  // 1000, with nothing charged for the dropped 999.
  EXPECT_EQ(round[0].command.index(), 4U);
  EXPECT_EQ(round[1].command.index(), 3U);
  auto answered = testing::run_coro(io, [&receiver]() { return receiver.wait(); });
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->kind, ShareWriterReply::Kind::Stale);
}

TEST_F(ShareWriterRounds, AShutdownWaitsInTheHeldSlot) {
  scheduler.place(request_of(share_command::Shutdown{}));
  EXPECT_TRUE(scheduler.has_held());
  // The held slot does not count as queued work: idle() stays true and form_round returns nothing,
  // so a caller has to ask has_held() as well, or it would miss the shutdown.
  EXPECT_TRUE(scheduler.idle());
  EXPECT_TRUE(scheduler.form_round(kShareRoundBudget, sessions).empty());
  auto held = scheduler.take_held();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->command.index(), 0U);
}

} // namespace
} // namespace kestrum
