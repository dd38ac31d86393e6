// Proof answers (9351) against the open challenge of a holder session over a real
// registry file: which answers end it and what each outcome leaves on the fragment.

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frames/message_type.hpp"
#include "protocol/extension/xkp_hash.hpp"
#include "server/vwb/registry/registry_call.hpp"
#include "server/vwb/registry/seeded_registry_test.hpp"
#include "server/vwb/registry_files.hpp"
#include "server/vwb/reply_texts.hpp"
#include "vwb/registry/proofs/proof_answer.hpp"
#include "support/xkp_root.hpp"

namespace kestrum::testing::vwb_proof_answer_test {
namespace {

// What bob (owner 2) has been charged.
constexpr std::string_view kBobDeducted =
    "SELECT COALESCE(SUM(deducted_bytes), 0) FROM backup_owner_tallies WHERE owner_id = 2";

constexpr std::int64_t kNow = 200'000;

SessionHandle holder_handle() {
  SessionHandle handle;
  handle.id.bytes.fill(2);
  handle.generation = 2;
  return handle;
}

std::string upper(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// Fragment 1 of the seeded registry, held by bob's device, as real bytes: 100 bytes with
// spaces among them, one block.
class VwbProofAnswerTest : public SeededRegistryTest {
protected:
  VwbProofAnswerTest() : SeededRegistryTest(kNow) {
    for (std::size_t i = 0; i < data_.size(); ++i) {
      data_[i] = i % 3 == 0 ? ' ' : static_cast<char>('a' + i % 26);
    }
    root_ = *test_xkp::xkp_root_of(data_);
    root_hex_ = protocol::xkp_hash_to_hex(root_);
    run_sql(seeded_.registry.raw(), "UPDATE backup_fragments SET merkle_root = x'" + root_hex_ +
                                        "', size_bytes = 100, last_proved_at = NULL");
    testing::bind_serving_session(state_.table, holder_, 2, key16_of(0xdc));
    state_.table.challenges[holder_].pending = VwbProofChallenge{1, root_, 100, 0, kNow + 30};
  }

  VwbHandlerResult answer(const std::string& payload) {
    VwbRequestContext request{state_, call_, holder_,
                              protocol::wire(protocol::MessageType::BackupProofAnswer)};
    return handle_proof_answer(request, payload);
  }

  const SessionHandle holder_ = holder_handle();
  std::string data_ = std::string(100, 'x');
  protocol::XkpHash root_{};
  std::string root_hex_;
};

TEST_F(VwbProofAnswerTest, AnswersToTheOpenChallenge) {
  enum class Left : std::uint8_t { Proved, Absent, Removed, Pending };
  struct Case {
    const char* name;
    std::string payload;
    std::vector<std::string> reply;
    Left left;
  };
  std::string wrong = data_;
  wrong[1] = '!';
  const std::string sibling(64, '0');
  const Case cases[] = {
      {"a valid proof, spaces in the data", "proof " + root_hex_ + " 0 0 100 " + data_, {},
       Left::Proved},
      {"an upper-case root", "proof " + upper(root_hex_) + " 0 0 100 " + data_, {}, Left::Proved},
      {"absent", "absent " + root_hex_ + " 0", {}, Left::Absent},
      {"data that is not the block", "proof " + root_hex_ + " 0 0 100 " + wrong, {},
       Left::Removed},
      {"a sibling the one-block tree has not", "proof " + root_hex_ + " 0 1 " + sibling + " 100 " +
                                                  data_,
       {}, Left::Removed},
      {"a length one byte off", "proof " + root_hex_ + " 0 0 101 " + data_, {"9339:1 9351"},
       Left::Pending},
      {"another keyword", "present " + root_hex_ + " 0", {"9339:1 9351"}, Left::Pending},
      {"another block", "absent " + root_hex_ + " 1", {}, Left::Pending},
      {"another root", "absent " + std::string(64, 'e') + " 0", {}, Left::Pending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SeededRegistry seeded;
    run_sql(seeded.registry.raw(), "UPDATE backup_fragments SET merkle_root = x'" + root_hex_ +
                                       "', size_bytes = 100, last_proved_at = NULL");
    call_.registry_path = seeded.dir.path() / "vwb-backup.sqlite";
    state_.table.challenges[holder_] = {std::nullopt,
                                        VwbProofChallenge{1, root_, 100, 0, kNow + 30}};

    const auto answered = answer(c.payload);
    ASSERT_TRUE(answered.has_value()) << error_text(answered.error());
    EXPECT_EQ(reply_texts(*answered), c.reply);
    const auto value = [&](std::string_view query) {
      return count_of(seeded.registry.raw(), query);
    };
    const VwbProofSchedule& schedule = state_.table.challenges.at(holder_);
    EXPECT_EQ(schedule.pending.has_value(), c.left == Left::Pending);
    switch (c.left) {
    case Left::Proved:
      EXPECT_EQ(value("SELECT last_proved_at FROM backup_fragments"), kNow);
      EXPECT_EQ(schedule.next_due, kNow + 30);
      break;
    case Left::Absent:
      EXPECT_EQ(value("SELECT absent_at FROM backup_fragments"), kNow);
      EXPECT_EQ(value("SELECT decay_started_at FROM backup_fragments"), kNow);
      EXPECT_EQ(schedule.next_due, kNow + 30);
      break;
    case Left::Removed:
      EXPECT_EQ(value("SELECT COUNT(*) FROM backup_fragments"), 0);
      EXPECT_EQ(value(kBobDeducted), 100);
      EXPECT_EQ(schedule.next_due, std::nullopt);
      break;
    case Left::Pending:
      EXPECT_EQ(value("SELECT COALESCE(last_proved_at, 0) + COALESCE(absent_at, 0) FROM "
                      "backup_fragments"),
                0);
      break;
    }
  }
}

TEST_F(VwbProofAnswerTest, TheSecondBlockIsProvedByTheFirstBlocksDigest) {
  const std::string fragment = std::string(16384, 'p') + "q";
  const protocol::XkpHash root = *test_xkp::xkp_root_of(fragment);
  run_sql(seeded_.registry.raw(), "UPDATE backup_fragments SET merkle_root = x'" +
                                      protocol::xkp_hash_to_hex(root) + "', size_bytes = 16385");
  state_.table.challenges[holder_].pending = VwbProofChallenge{1, root, 16385, 1, kNow + 30};
  const std::string sibling =
      protocol::xkp_hash_to_hex(protocol::xkp_sha256(std::string(16384, 'p')));

  const auto answered =
      answer("proof " + protocol::xkp_hash_to_hex(root) + " 1 1 " + sibling + " 1 q");
  ASSERT_TRUE(answered.has_value());
  EXPECT_TRUE(answered->replies.empty());
  EXPECT_EQ(number("SELECT last_proved_at FROM backup_fragments"), kNow);
}

TEST_F(VwbProofAnswerTest, AnswersWithoutAChallengeToEnd) {
  // Unbound first: the owner check comes before the payload is read.
  state_.table.records.at(holder_).owner.reset();
  ASSERT_TRUE(answer("nonsense").has_value());
  EXPECT_EQ(reply_texts(*answer("nonsense")), (std::vector<std::string>{"9339:2 9351"}));
  state_.table.records.at(holder_).owner = 2;

  // No open challenge, or no device served by the session: nothing happens.
  state_.table.challenges[holder_].pending.reset();
  EXPECT_TRUE(answer("absent " + root_hex_ + " 0")->replies.empty());
  state_.table.challenges[holder_].pending = VwbProofChallenge{1, root_, 100, 0, kNow + 30};
  state_.table.device_index.clear();
  EXPECT_TRUE(answer("absent " + root_hex_ + " 0")->replies.empty());
  EXPECT_TRUE(state_.table.challenges.at(holder_).pending.has_value());
  EXPECT_EQ(number("SELECT COUNT(*) FROM backup_fragments WHERE absent_at IS NOT NULL"), 0);
}

TEST_F(VwbProofAnswerTest, ADatabaseFailureKeepsTheChallenge) {
  call_.registry_path = seeded_.dir.path() / "missing" / "vwb-backup.sqlite";
  EXPECT_FALSE(answer("absent " + root_hex_ + " 0").has_value());
  EXPECT_TRUE(state_.table.challenges.at(holder_).pending.has_value());
}

} // namespace
} // namespace kestrum::testing::vwb_proof_answer_test
