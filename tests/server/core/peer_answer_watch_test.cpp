// Whether a peer still answers: a quiet peer is pinged, a ping unanswered past the
// deadline (or a silence past interval and deadline) is a stall told once, and the next
// frame heard ends it, told once too.

#include "core/peer_answer_watch.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using Clock = PeerAnswerWatch::Clock;

// A ping falls due after 15 s of silence, and an unanswered ping becomes a stall 60 s after it was
// sent.
constexpr PeerAnswerTiming kTiming{15s, 60s};

TEST(PeerAnswerWatch, AQuietPeerIsPingedAndAnAnsweredPingIsNoStall) {
  const Clock::time_point start{};
  PeerAnswerWatch watch(kTiming, start);
  EXPECT_FALSE(watch.ping_due(start + 14s));
  EXPECT_TRUE(watch.ping_due(start + 15s));
  watch.pinged(start + 15s);
  EXPECT_FALSE(watch.ping_due(start + 30s)) << "one ping at a time";
  // The deadline runs from the ping, not from the last frame: 15 s + 60 s = 75 s.
  EXPECT_EQ(watch.stall_at(), start + 75s);
  watch.heard(start + 16s);
  // The frame at 16 s settles the ping, so its 75 s deadline no longer counts. The silence rule
  // gives 16 + 15 + 60 = 91 s, and the next ping is due at 16 + 15 = 31 s.
  EXPECT_EQ(watch.look(start + 80s), PeerAnswerChange::None);
  EXPECT_EQ(watch.stall_at(), start + 91s) << "no ping out: the silence rule";
  EXPECT_TRUE(watch.ping_due(start + 31s));
}

TEST(PeerAnswerWatch, AStallIsToldOnceAndEndsWithTheNextFrame) {
  const Clock::time_point start{};
  PeerAnswerWatch watch(kTiming, start);
  watch.pinged(start + 15s);
  EXPECT_EQ(watch.look(start + 74s), PeerAnswerChange::None);
  EXPECT_EQ(watch.look(start + 75s), PeerAnswerChange::Stalled);
  EXPECT_TRUE(watch.stalled());
  EXPECT_EQ(watch.silent_for(start + 75s), 75s);
  EXPECT_EQ(watch.look(start + 200s), PeerAnswerChange::None) << "told once";
  // No passage of time can change a stalled watch, so there is no moment to wake up for.
  EXPECT_EQ(watch.next_look(), Clock::time_point::max()) << "only a frame ends it";
  // This frame predates the ping sent at 15 s, so it cannot count as its answer.
  watch.heard(start + 10s);
  EXPECT_EQ(watch.look(start + 201s), PeerAnswerChange::None) << "a report older than the last";
  watch.heard(start + 201s);
  // Hearing a frame does not itself tell the change; the next look does, and only once.
  EXPECT_EQ(watch.look(start + 201s), PeerAnswerChange::Answering);
  EXPECT_EQ(watch.look(start + 202s), PeerAnswerChange::None);
  EXPECT_FALSE(watch.stalled());
}

TEST(PeerAnswerWatch, APeerNeverPingedStallsAfterIntervalAndDeadline) {
  const Clock::time_point start{};
  PeerAnswerWatch watch(PeerAnswerTiming{60s, 30s}, start);
  // With no ping recorded, the stall still comes at 60 s + 30 s = 90 s after the start.
  EXPECT_EQ(watch.next_look(), start + 90s);
  EXPECT_EQ(watch.look(start + 89s), PeerAnswerChange::None);
  EXPECT_EQ(watch.look(start + 90s), PeerAnswerChange::Stalled);
}

TEST(PeerAnswerWatch, TheTestSeamTakesOneToFiftyNineSeconds) {
  const struct {
    const char* value;
    std::optional<std::chrono::seconds> seconds;
  } cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt},   {"0", std::nullopt}, {"1", 1s},
      {"59", 59s},             {"60", std::nullopt}, {"3s", std::nullopt}, {"-2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    // Out-of-range numbers are refused, not clamped, and the whole text must be digits: "3s" does
    // not read as 3.
    EXPECT_EQ(peer_ping_seconds(c.value), c.seconds);
  }
}

} // namespace
} // namespace kestrum
