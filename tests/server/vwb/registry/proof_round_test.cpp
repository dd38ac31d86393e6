// Proof rounds over a real registry file: which fragment and block a due device is
// challenged for, overdue challenges, the all-or-nothing transaction, undelivered
// challenges, the withdrawal when the feature is switched off, and the returned time.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/support/captured_lines.hpp"
#include "server/vwb/directory_sources.hpp"
#include "server/vwb/registry/registry_call.hpp"
#include "server/vwb/registry/seeded_registry_test.hpp"
#include "server/vwb/registry_files.hpp"
#include "server/vwb/reply_texts.hpp"
#include "vwb/registry/proofs/proof_round.hpp"
#include "vwb/registry/session_delivery.hpp"

namespace kestrum::testing::vwb_proof_round_test {
namespace {

const std::string kRoot99 = repeated_hex("99", 32);
const std::string kRoot11 = repeated_hex("11", 32);
constexpr std::int64_t kNow = 100'000;

class VwbProofRoundTest : public SeededRegistryTest {
protected:
  VwbProofRoundTest() : SeededRegistryTest(kNow) {
    // Each 8-byte draw is one repeated byte taken from `draws_` (0 once they run out).
    call_.random = [this](std::span<std::uint8_t> bytes) {
      const std::uint8_t byte = draws_.empty() ? 0 : draws_.front();
      if (!draws_.empty()) {
        draws_.pop_front();
      }
      std::ranges::fill(bytes, byte);
      return true;
    };
  }

  // `session` serves (owner, pc) with a fresh outbox.
  BudgetedReceiver serve(const SessionHandle& session, std::int64_t owner, std::uint8_t pc) {
    auto [sender, receiver] = make_session_outbox(io_.get_executor(), 1'000'000);
    VwbSessionRecord& record = testing::bind_serving_session(state_.table, session, owner, key16_of(pc));
    record.offered = 1000;
    record.outlet = sender;
    return std::move(receiver);
  }
  VwbProofSchedule& schedule(const SessionHandle& session) {
    return state_.table.challenges[session];
  }

  std::deque<std::uint8_t> draws_;
  const SessionHandle bob_ = session_of(2);
};

TEST_F(VwbProofRoundTest, ADueDeviceIsChallengedForOneBlockOfOneFragment) {
  struct Case {
    const char* name;
    std::uint64_t size;                     // of fragment 1 (root 99..)
    std::optional<std::uint64_t> pending;   // its open block from an earlier session
    bool second_fragment;                   // fragment 2 (root 11..) on the same device
    std::uint8_t u1, u2;                    // the two draws' bytes
    std::string challenge;
  };
  const Case cases[] = {
      {"16384 bytes are one block", 16384, std::nullopt, false, 0xff, 0xff, kRoot99 + " 0"},
      {"16385 bytes, low draw", 16385, std::nullopt, false, 0x00, 0x00, kRoot99 + " 0"},
      {"16385 bytes, high draw", 16385, std::nullopt, false, 0x00, 0xff, kRoot99 + " 1"},
      {"fragments in root order, low", 100, std::nullopt, true, 0x00, 0x00, kRoot11 + " 0"},
      {"fragments in root order, high", 100, std::nullopt, true, 0xff, 0x00, kRoot99 + " 0"},
      {"an open block is asked again", 200'000, 5, true, 0x00, 0x00, kRoot99 + " 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SeededRegistry seeded;
    call_.registry_path = seeded.dir.path() / "vwb-backup.sqlite";
    run_sql(seeded.registry.raw(),
            "UPDATE backup_fragments SET size_bytes = " + std::to_string(c.size) +
                ", pending_proof_block = " +
                (c.pending ? std::to_string(*c.pending) : std::string("NULL")));
    if (c.second_fragment) {
      run_sql(seeded.registry.raw(),
              "INSERT INTO backup_fragments (id, object_id, fragment_index, device_id, "
              "size_bytes, merkle_root, created_at, earned_bytes) VALUES (2, 1, 4, 2, 100, x'" +
                  kRoot11 + "', 10, 100)");
    }
    state_ = {};
    BudgetedReceiver bob = serve(bob_, 2, 0xdc);
    schedule(bob_).next_due = kNow;
    draws_ = {c.u1, c.u2};

    EXPECT_EQ(run_vwb_proof_round(state_, call_), kNow + 30);
    EXPECT_EQ(outbox_texts(bob), (std::vector<std::string>{"9350:" + c.challenge}));
    ASSERT_TRUE(schedule(bob_).pending.has_value());
    EXPECT_EQ(schedule(bob_).pending->deadline, kNow + 30);
    EXPECT_FALSE(schedule(bob_).next_due.has_value());
  }
}

TEST_F(VwbProofRoundTest, ADeviceWithNothingToProveEndsIdle) {
  run_sql(seeded_.registry.raw(), "DELETE FROM backup_fragments");
  BudgetedReceiver bob = serve(bob_, 2, 0xdc);
  schedule(bob_).next_due = kNow;
  // A session whose device is not in the index any more loses its entry.
  schedule(session_of(9)).next_due = kNow;

  EXPECT_EQ(run_vwb_proof_round(state_, call_), std::nullopt);
  EXPECT_TRUE(outbox_texts(bob).empty());
  EXPECT_EQ(state_.table.challenges, (std::map<SessionHandle, VwbProofSchedule>{{bob_, {}}}));
}

TEST_F(VwbProofRoundTest, AnOverdueChallengeMarksItsFragmentAbsentOnce) {
  struct Case {
    const char* name;
    std::int64_t deadline;
    std::optional<std::int64_t> absent_before;
    std::int64_t absent_after; // -1: still present
    bool still_pending;
  };
  const Case cases[] = {
      {"not yet due", kNow + 1, std::nullopt, -1, true},
      {"due", kNow, std::nullopt, kNow, false},
      {"already absent keeps its time", kNow - 5, 50, 50, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before =
        c.absent_before ? std::to_string(*c.absent_before) : std::string("NULL");
    run_sql(seeded_.registry.raw(), "UPDATE backup_fragments SET absent_at = " + before +
                                        ", decay_started_at = " + before);
    state_ = {};
    BudgetedReceiver bob = serve(bob_, 2, 0xdc);
    schedule(bob_).pending = VwbProofChallenge{1, key32_of(0x99), 100, 0, c.deadline};

    const auto next = run_vwb_proof_round(state_, call_);
    EXPECT_TRUE(outbox_texts(bob).empty());
    EXPECT_EQ(number("SELECT COALESCE(absent_at, -1) FROM backup_fragments"), c.absent_after);
    EXPECT_EQ(number("SELECT COALESCE(decay_started_at, -1) FROM backup_fragments"),
              c.absent_after);
    EXPECT_EQ(schedule(bob_).pending.has_value(), c.still_pending);
    // Rate 0: the next proof comes after the shortest interval.
    EXPECT_EQ(next, c.still_pending ? kNow + 1 : kNow + 30);
  }
}

TEST_F(VwbProofRoundTest, AFailedRoundKeepsNothingAndRetriesEveryDueDevice) {
  // Bob's device is due for a challenge; alice's device 1 owes one for fragment 2, whose
  // absence the database refuses.
  run_sql(seeded_.registry.raw(),
          "INSERT INTO backup_fragments (id, object_id, fragment_index, device_id, size_bytes, "
          "merkle_root, created_at, earned_bytes) VALUES (2, 1, 4, 1, 100, x'" +
              kRoot11 +
              "', 10, 100);"
              "CREATE TRIGGER refuse_absence BEFORE UPDATE OF absent_at ON backup_fragments "
              "WHEN NEW.id = 2 BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  BudgetedReceiver bob = serve(session_of(1), 2, 0xdc);
  BudgetedReceiver alice = serve(session_of(3), 1, 0xcd);
  schedule(session_of(1)).next_due = kNow;
  schedule(session_of(3)).pending = VwbProofChallenge{2, key32_of(0x11), 100, 0, kNow - 1};

  testing::CapturedLines lines;
  EXPECT_EQ(run_vwb_proof_round(state_, call_), kNow + 30);
  EXPECT_TRUE(outbox_texts(bob).empty());
  EXPECT_TRUE(outbox_texts(alice).empty());
  EXPECT_EQ(number("SELECT COUNT(*) FROM backup_fragments WHERE absent_at IS NOT NULL"), 0);
  EXPECT_EQ(schedule(session_of(1)), (VwbProofSchedule{kNow + 30, std::nullopt}));
  EXPECT_EQ(schedule(session_of(3)).pending->deadline, kNow + 30);
  ASSERT_EQ(lines.lines.size(), 1U);
  EXPECT_TRUE(lines.lines[0].starts_with(
      "KESTRUM_VWB_BACKUP_DEGRADED stage=proof message_type=9350 error_id=sqlite error="))
      << lines.lines[0];
}

TEST_F(VwbProofRoundTest, AChallengeThatCannotBeDeliveredIsDroppedAndRetried) {
  (void)serve(bob_, 2, 0xdc);
  BudgetedSender full(std::make_shared<OutboxQueue>(io_.get_executor(), 1),
                      std::make_shared<SessionOutboxBudget>(1'000'000));
  const protocol::Frame tiny{9331, protocol::SharedBytes::copy_of("")};
  ASSERT_TRUE(send_frames_to_session(full, std::span(&tiny, 1)));
  state_.table.records.at(bob_).outlet = full;
  schedule(bob_).next_due = kNow;

  testing::CapturedLines lines;
  EXPECT_EQ(run_vwb_proof_round(state_, call_), kNow + 30);
  EXPECT_EQ(schedule(bob_), (VwbProofSchedule{kNow + 30, std::nullopt}));
  EXPECT_EQ(lines.lines, (std::vector<std::string>{"KESTRUM_VWB_BACKUP_DEGRADED stage=proof "
                                                   "message_type=9350 error_id=outlet-full\n"}));
}

TEST_F(VwbProofRoundTest, SwitchedOffTheRegistryWithdrawsFromEverySession) {
  run_sql(seeded_.registry.raw(), "UPDATE backup_devices SET rate_online = 1");
  BudgetedReceiver first = serve(session_of(1), 2, 0xdc);
  BudgetedReceiver second = serve(session_of(3), 1, 0xcd);
  state_.table.records[session_of(4)].outlet = std::nullopt; // an unbound record
  schedule(session_of(1)).next_due = kNow;
  state_.placements[key16_of(7)] = VwbPendingPlacement{};

  call_.settings.enabled = false;
  EXPECT_EQ(run_vwb_proof_round(state_, call_), std::nullopt);
  EXPECT_EQ(outbox_texts(first), (std::vector<std::string>{"9339:4 9330"}));
  EXPECT_EQ(outbox_texts(second), (std::vector<std::string>{"9339:4 9330"}));
  EXPECT_TRUE(state_.table.records.empty());
  EXPECT_TRUE(state_.table.device_index.empty());
  EXPECT_TRUE(state_.table.challenges.empty());
  EXPECT_TRUE(state_.placements.empty());
  EXPECT_EQ(number("SELECT rate_online FROM backup_devices WHERE id = 2"), 0)
      << "the owners went offline";
}

TEST(VwbProofRoundTime, TheEarliestDeadlineOrProofTimeOfAllEntries) {
  VwbSessionTable table;
  EXPECT_EQ(earliest_proof_work(table), std::nullopt);
  table.challenges[session_of(1)] = {};
  EXPECT_EQ(earliest_proof_work(table), std::nullopt);
  table.challenges[session_of(2)].next_due = 500;
  table.challenges[session_of(3)].pending = VwbProofChallenge{1, {}, 1, 0, 300};
  // A pending challenge counts with its deadline, not a proof time it may still carry.
  table.challenges[session_of(4)] = {100, VwbProofChallenge{1, {}, 1, 0, 700}};
  EXPECT_EQ(earliest_proof_work(table), 300);
}

} // namespace
} // namespace kestrum::testing::vwb_proof_round_test
