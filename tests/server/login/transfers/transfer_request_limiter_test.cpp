/*
 * Checks the limiter that counts requests per name within a time window and gives a verdict for
 * each. Every test builds its own world with settings and a clock, so time passes only when the
 * test adds to it. The window is 1 minute and the block 2 minutes, which lets a test step past one
 * while staying inside the other.
 */
#include "login/transfers/transfer_request_limiter.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// A limiter over its own settings cell and a clock the test moves.
struct LimiterWorld {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  LockedCell<TransferRequestLimit> settings{TransferRequestLimit{}};
  // Has to come after now and settings, which it uses. The clock captures this, so a world must
  // not be copied or moved: the copy's limiter would go on reading the clock of the source.
  TransferRequestLimiter limiter{settings, [this] { return now; }};

  LimiterWorld(std::uint32_t count, TransferRequestBlockMethod method = TransferRequestBlockMethod::Block) {
    TransferRequestLimit limit;
    limit.enabled = true;
    limit.window_minutes = 1;
    limit.count = count;
    limit.block_duration = 2;
    limit.block_unit = TransferRequestBlockUnit::Minutes;
    limit.block_method = method;
    limit.ban_minutes = 15;
    // Stored after the limiter was built; it takes effect because the limiter works on the cell
    // and not on a fixed set of values.
    settings.store(limit);
  }

  // Uses one fixed name, so repeated calls add to the same entry.
  TransferFloodKind ask(bool exempt = false, bool count = true) {
    return limiter.check("Dan", exempt, count).kind;
  }
};

TEST(TransferRequestLimiter, AFlooderIsBlockedForTheBlockLength) {
  LimiterWorld world(3);
  // The elements of a braced list are evaluated from left to right, so the verdicts line up with
  // the order of the calls.
  EXPECT_EQ((std::vector<TransferFloodKind>{world.ask(), world.ask(), world.ask()}),
            (std::vector<TransferFloodKind>{TransferFloodKind::Allowed, TransferFloodKind::Allowed,
                                            TransferFloodKind::Allowed}));
  EXPECT_EQ(world.ask(), TransferFloodKind::Blocked); // the 4th starts the block
  // One second short of the 120 second block, and well past the 60 second window, so the end of
  // the window does not lift a block.
  world.now += 119s;
  EXPECT_EQ(world.ask(), TransferFloodKind::Blocked); // still blocked, not counted
  // Upper case hits the same entry, so names are compared without regard to case. The 15 is the
  // ban length from the settings, present in the verdict even when the method is Block.
  EXPECT_EQ(world.limiter.check("DAN", false, true), (TransferFloodVerdict{TransferFloodKind::Blocked, 15}));
  world.now += 1s;
  // The block is over: the first of a new window, then two more, then blocked again.
  EXPECT_EQ((std::vector<TransferFloodKind>{world.ask(), world.ask(), world.ask(), world.ask()}),
            (std::vector<TransferFloodKind>{TransferFloodKind::Allowed, TransferFloodKind::Allowed,
                                            TransferFloodKind::Allowed, TransferFloodKind::Blocked}));
}

TEST(TransferRequestLimiter, VerdictsFollowTheSettings) {
  struct Case {
    const char* what;
    std::uint32_t count;
    TransferRequestBlockMethod method;
    TransferFloodKind first_over;
  };
  const Case cases[] = {
      {"a count of 0 blocks the first counted request", 0, TransferRequestBlockMethod::Block,
       TransferFloodKind::Blocked},
      {"the leech method demotes", 0, TransferRequestBlockMethod::Leech, TransferFloodKind::Demote},
      {"the ban method bans", 0, TransferRequestBlockMethod::Ban, TransferFloodKind::Ban},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LimiterWorld world(c.count, c.method);
    // Even with a count of 0, a request that is not counted passes and does not use up anything.
    EXPECT_EQ(world.ask(false, false), TransferFloodKind::Allowed); // a request that does not count
    EXPECT_EQ(world.ask(), c.first_over);
  }
  LimiterWorld disabled(0);
  TransferRequestLimit off = disabled.settings.read();
  off.enabled = false;
  disabled.settings.store(off);
  EXPECT_EQ(disabled.ask(), TransferFloodKind::Allowed);
  // While switched off, the limiter does not even record the name.
  EXPECT_EQ(disabled.limiter.entry_count(), 0U);
}

TEST(TransferRequestLimiter, ExemptRequestsAreCountedButNeverLimited) {
  LimiterWorld world(3);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(world.ask(true), TransferFloodKind::Allowed);
  }
  // The exempt requests filled the window: the next plain one is over the count.
  EXPECT_EQ(world.ask(), TransferFloodKind::Blocked);
  // An exemption also passes while the name is blocked.
  EXPECT_EQ(world.ask(true), TransferFloodKind::Allowed);
}

TEST(TransferRequestLimiter, NamesWhoseWindowEndedAreSweptOut) {
  LimiterWorld world(3);
  for (int i = 0; i < 100'000; ++i) {
    (void)world.limiter.check("user" + std::to_string(i), false, true);
  }
  // A blocked name stays whatever happens.
  for (int i = 0; i < 4; ++i) {
    (void)world.ask();
  }
  ASSERT_EQ(world.limiter.entry_count(), 100'001U);
  // Past the 60 second window of the plain names, yet within the 120 second block of Dan.
  world.now += 61s;
  int added = 0;
  // Each new name adds one entry, so the total can fall below 100,000 only if ended ones are
  // removed. The bound on added keeps the loop finite if that never happens.
  while (world.limiter.entry_count() >= 100'000 && added < 100'000) {
    (void)world.limiter.check("late" + std::to_string(added++), false, true);
  }
  EXPECT_LT(world.limiter.entry_count(), 100'000U);
  // Had the sweep dropped this entry, the request would open a new window and be allowed.
  EXPECT_EQ(world.ask(), TransferFloodKind::Blocked); // still within its block of 2 minutes
}

} // namespace
} // namespace kestrum
