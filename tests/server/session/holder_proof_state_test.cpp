// The holder-proof schedule, challenge and reply check, driven with chosen instants.

#include "session/holder_proof_state.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/extension/xkp_hash.hpp"
#include "support/xkp_root.hpp"

namespace kestrum::testing {
namespace {

using protocol::XkpHash;
using ProofInstant = HolderProofState::Clock::time_point;
using std::chrono::seconds;

const ProofInstant kProofStart = ProofInstant() + std::chrono::hours(100);

XkpHash proof_root_of(std::uint8_t fill) {
  XkpHash root{};
  root.fill(fill);
  return root;
}

HolderProofTick::Kind tick_at(HolderProofState& state, ProofInstant now) {
  return state.poll(now).kind;
}

TEST(HolderProofState, ThePieceIsTheDrawModuloThePieceCount) {
  struct Row {
    std::uint64_t size;
    std::uint64_t random;
    std::uint64_t piece;
  };
  const std::vector<Row> rows = {
      {16384, 0, 0},     {16384, 12345, 0},      {16385, 0, 0}, {16385, 1, 1},
      {16385, 7, 1},     {3 * 16384, 5, 2},      {0, 9, 0},     {1, ~std::uint64_t{0}, 0},
      {~std::uint64_t{0}, 5, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    HolderProofState state(30);
    EXPECT_EQ(state.begin(HolderProofKind::Initial, proof_root_of(1), row.size, row.random, kProofStart),
              row.piece);
    ASSERT_TRUE(state.pending());
    EXPECT_EQ(state.pending()->piece, row.piece);
    EXPECT_EQ(state.pending()->deadline, kProofStart + seconds(30));
  }
}

TEST(HolderProofState, FirstProofsAreAtLeastSixHundredSecondsApart) {
  HolderProofState state(30);
  EXPECT_EQ(state.next_wake(), std::nullopt);
  EXPECT_EQ(tick_at(state, kProofStart), HolderProofTick::Kind::Idle);

  state.schedule_after_attach(kProofStart);
  EXPECT_EQ(state.next_wake(), kProofStart);
  ASSERT_EQ(tick_at(state, kProofStart), HolderProofTick::Kind::BeginInitial);
  state.begin(HolderProofKind::Initial, proof_root_of(1), 100, 0, kProofStart);
  EXPECT_EQ(state.not_before, kProofStart + seconds(600));
  EXPECT_FALSE(state.first_due);
  // While the challenge is pending only its deadline wakes the timer.
  EXPECT_EQ(state.next_wake(), kProofStart + seconds(30));
  EXPECT_EQ(tick_at(state, kProofStart + seconds(29)), HolderProofTick::Kind::Idle);
  ASSERT_TRUE(state.check_reply("absent " + protocol::xkp_hash_to_hex(proof_root_of(1)) + " 0",
                                kProofStart + seconds(2)));

  // A second attach five minutes later waits for the first proof's start + 600 s.
  state.schedule_after_attach(kProofStart + seconds(300));
  EXPECT_EQ(state.first_due, kProofStart + seconds(600));
  EXPECT_EQ(tick_at(state, kProofStart + seconds(599)), HolderProofTick::Kind::Idle);
  EXPECT_EQ(tick_at(state, kProofStart + seconds(600)), HolderProofTick::Kind::BeginInitial);
  // Without a root to prove the schedule still moves on.
  state.advance(HolderProofKind::Initial, kProofStart + seconds(600));
  EXPECT_EQ(state.next_wake(), std::nullopt);
  EXPECT_EQ(state.not_before, kProofStart + seconds(1200));
  // An attach while a first proof is already due changes nothing.
  state.schedule_after_attach(kProofStart + seconds(1300));
  state.schedule_after_attach(kProofStart + seconds(1400));
  EXPECT_EQ(state.first_due, kProofStart + seconds(1300));
}

TEST(HolderProofState, AChallengeTimesOutAtItsDeadline) {
  HolderProofState state(30);
  state.begin(HolderProofKind::Initial, proof_root_of(4), 16385, 1, kProofStart);
  EXPECT_EQ(tick_at(state, kProofStart + seconds(29)), HolderProofTick::Kind::Idle);
  const HolderProofTick tick = state.poll(kProofStart + seconds(31));
  ASSERT_EQ(tick.kind, HolderProofTick::Kind::TimedOut);
  EXPECT_EQ(tick.timed_out,
            (HashProofRecord{proof_root_of(4), seconds(31), 1, HashProofOutcome::Timeout}));
  EXPECT_FALSE(state.pending());
  EXPECT_EQ(tick_at(state, kProofStart + seconds(40)), HolderProofTick::Kind::Idle);
}

TEST(HolderProofState, RepliesAreMatchedToThePendingChallenge) {
  const std::string data(100, 'x');
  const XkpHash root = *test_xkp::xkp_root_of(data);
  const XkpHash other = proof_root_of(9);
  const std::string hex = protocol::xkp_hash_to_hex(root);
  struct Row {
    const char* name;
    std::string payload;
    std::optional<HashProofOutcome> outcome; // none: ignored, the challenge stays
  };
  const std::vector<Row> rows = {
      {"a good proof", "proof " + hex + " 0 0 100 " + data, HashProofOutcome::Ok},
      {"wrong data", "proof " + hex + " 0 0 100 " + std::string(100, 'y'), HashProofOutcome::Mismatch},
      {"a length one off", "proof " + hex + " 0 0 99 " + data, HashProofOutcome::Mismatch},
      {"garbage", "hello", HashProofOutcome::Mismatch},
      {"absent", "absent " + hex + " 0", HashProofOutcome::Absent},
      {"absent for another root", "absent " + protocol::xkp_hash_to_hex(other) + " 0", std::nullopt},
      {"absent for another piece", "absent " + hex + " 1", std::nullopt},
      {"a proof for another root",
       "proof " + protocol::xkp_hash_to_hex(other) + " 0 0 100 " + data, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HolderProofState state(30);
    EXPECT_EQ(state.check_reply(row.payload, kProofStart), std::nullopt) << "nothing pending";
    state.begin(HolderProofKind::Initial, root, data.size(), 77, kProofStart);
    const auto finished = state.check_reply(row.payload, kProofStart + std::chrono::milliseconds(1500));
    if (!row.outcome) {
      EXPECT_EQ(finished, std::nullopt);
      EXPECT_TRUE(state.pending());
      continue;
    }
    EXPECT_EQ(finished, (HashProofRecord{root, std::chrono::milliseconds(1500), 0, *row.outcome}));
    EXPECT_FALSE(state.pending());
  }
}

TEST(HolderProofState, PeriodicSessionsAreCountedOnceAndPacedByTheirNumber) {
  const std::uint64_t before = periodic_proof_sessions();
  {
    // 1199 other participants: this session makes 1200 and waits 1200 s.
    std::vector<std::unique_ptr<HolderProofState>> others;
    for (int i = 0; i < 1199; ++i) {
      others.push_back(std::make_unique<HolderProofState>(30));
      others.back()->schedule_periodic(kProofStart);
    }
    HolderProofState state(30);
    state.schedule_periodic(kProofStart);
    state.schedule_periodic(kProofStart + seconds(5)); // already scheduled: counted once
    EXPECT_EQ(periodic_proof_sessions(), before + 1200);
    EXPECT_EQ(state.periodic_due, kProofStart + seconds(static_cast<long>(std::max<std::uint64_t>(before + 1200, 600))));
    others.clear();
    EXPECT_EQ(periodic_proof_sessions(), before + 1);

    // A proof moves the schedule on by max(count, 600) s.
    const ProofInstant due = *state.periodic_due;
    ASSERT_EQ(tick_at(state, due), HolderProofTick::Kind::BeginPeriodic);
    state.begin(HolderProofKind::Periodic, proof_root_of(2), 10, 0, due);
    EXPECT_EQ(state.periodic_due, due + seconds(static_cast<long>(std::max<std::uint64_t>(before + 1, 600))));
  }
  EXPECT_EQ(periodic_proof_sessions(), before);
  {
    HolderProofState unscheduled(30);
  }
  EXPECT_EQ(periodic_proof_sessions(), before);
}

TEST(HolderProofState, ARecheckRunsAsAPeriodicProofFirst) {
  HolderProofState state(30);
  state.schedule_after_attach(kProofStart);
  state.request_recheck(kProofStart + seconds(10));
  state.request_recheck(kProofStart + seconds(20)); // keeps the first instant
  EXPECT_EQ(state.recheck_due, kProofStart + seconds(10));
  EXPECT_EQ(state.next_wake(), kProofStart);
  ASSERT_EQ(tick_at(state, kProofStart + seconds(10)), HolderProofTick::Kind::BeginPeriodic);
  state.advance(HolderProofKind::Periodic, kProofStart + seconds(10));
  EXPECT_FALSE(state.recheck_requested);
  EXPECT_FALSE(state.recheck_due);
  EXPECT_FALSE(state.periodic_due) << "not a backup participant";
  EXPECT_EQ(tick_at(state, kProofStart + seconds(10)), HolderProofTick::Kind::BeginInitial);
}

} // namespace
} // namespace kestrum::testing
