// The punch tracker, request frame and result reader: which results count, a second
// result, expiry and the bound on pending tokens.

#include "extension/punch_tracker.hpp"

#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using PunchClock = PunchTracker::Clock;

TEST(PunchTrackerTest, RequestFrame) {
  PunchTracker tracker;
  const PunchClock::time_point now = PunchClock::now();
  const protocol::Frame frame = send_punch_request(tracker, "tok1", {203, 0, 113, 9}, 6699, true, now);
  EXPECT_EQ(frame.message_type, 9271);
  EXPECT_EQ(frame.payload.view(), "punch tok1 203.0.113.9 6699 connect");
  const protocol::Frame accept = send_punch_request(tracker, "tok2", {10, 0, 0, 1}, 1, false, now);
  EXPECT_EQ(accept.payload.view(), "punch tok2 10.0.0.1 1 accept");
  EXPECT_EQ(tracker.pending_count(now), 2u);
}

TEST(PunchTrackerTest, ResultsOfPendingTokensOnly) {
  PunchTracker tracker;
  const PunchClock::time_point now = PunchClock::now();
  tracker.add("abc", now);
  tracker.add("def", now);
  struct ResultCase {
    std::string_view payload;
    PunchOutcome outcome;
  };
  const ResultCase cases[] = {
      {"punched abc maybe", PunchOutcome::Ignored},
      {"punched abc ok extra", PunchOutcome::Ignored},
      {"punched  abc ok", PunchOutcome::Ignored},
      {"punched", PunchOutcome::Ignored},
      {"punch abc ok", PunchOutcome::Ignored},
      {"punched2 abc ok", PunchOutcome::Ignored},
      {"punched xyz ok", PunchOutcome::Ignored}, // never asked for
      {"punched abc ok", PunchOutcome::Ok},
      {"punched abc ok", PunchOutcome::Ignored}, // answered already
      {"punched def fail", PunchOutcome::Fail},
  };
  for (const ResultCase& c : cases) {
    EXPECT_EQ(record_punch_result(tracker, c.payload, now), c.outcome) << c.payload;
  }
  EXPECT_EQ(tracker.pending_count(now), 0u);
}

TEST(PunchTrackerTest, TokensExpireAndTheOldestAreDroppedBeyondTheBound) {
  PunchTracker tracker;
  const PunchClock::time_point start = PunchClock::now();
  tracker.add("early", start);
  tracker.add("later", start + std::chrono::minutes(5));
  // A late result is ignored; a result within the lifetime still counts.
  EXPECT_EQ(record_punch_result(tracker, "punched early ok", start + std::chrono::minutes(11)),
            PunchOutcome::Ignored);
  EXPECT_EQ(record_punch_result(tracker, "punched later ok", start + std::chrono::minutes(11)),
            PunchOutcome::Ok);

  for (std::size_t i = 0; i <= kMaxPendingPunchTokens; ++i) {
    tracker.add("t" + std::to_string(i), start);
  }
  EXPECT_EQ(tracker.pending_count(start), kMaxPendingPunchTokens);
  EXPECT_FALSE(tracker.take("t0", start));
  EXPECT_TRUE(tracker.take("t1", start));
  EXPECT_TRUE(tracker.take("t" + std::to_string(kMaxPendingPunchTokens), start));
}

} // namespace
} // namespace kestrum
