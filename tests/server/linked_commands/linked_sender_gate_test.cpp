#include "linked_commands/linked_sender_gate.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "server/delivery/delivery_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum::linked_sender_gate_test {

using protocol::MessageType;
using O = LinkCommandOutcome;

constexpr std::uint64_t kLink = 7;
constexpr std::int32_t kNeighbour = 22;
const LinkCommandOrigin kFlooded{kLinkRouteBroadcast, kLinkTextUtf8, kNeighbour, kLink};

constexpr std::string_view kTargetLine = "KESTRUM_LINK_PRIVILEGED_TARGET_DROPPED";
constexpr std::string_view kBroadcastLine = "KESTRUM_LINK_PRIVILEGED_BROADCAST_DROPPED";

class LinkedSenderGateTest : public ::testing::Test {
protected:
  FakeRemoteDirectory directory;

  // One sender of each level, named after it.
  void SetUp() override {
    for (std::uint8_t number = 0; number <= 5; ++number) {
      const UserLevel level = *user_level_from_number(number);
      directory.add(remote_entry(name_of(level), kLink, kNeighbour, level));
    }
  }

  static std::string name_of(UserLevel level) {
    return "level" + std::to_string(user_level_number(level));
  }

  std::expected<PrivilegedSender, O> gate(MessageType type, std::string payload) {
    const LinkCommandRow* row = link_command_row(wire(type));
    EXPECT_NE(row, nullptr) << wire(type);
    const LinkFrame frame{wire(type), protocol::SharedBytes::freeze(std::move(payload))};
    return pass_linked_sender_gate(&directory, *row, kFlooded, frame);
  }
};

// The level each sender-checked command asks, and how a sender one below ends: a change
// of a row's level or refusal fails here, and so does a checked row missing from the list.
TEST_F(LinkedSenderGateTest, EachCheckedRowAdmitsItsLevelAndRefusesTheOneBelow) {
  struct Case {
    MessageType type;
    UserLevel level;
    std::string_view line; // written for a sender below; empty: none
    O below;
  };
  const Case cases[] = {
      {MessageType::SetUserLevel, UserLevel::Moderator, {}, O::Executed},
      {MessageType::KillUser, UserLevel::Moderator, {}, O::Executed},
      {MessageType::NukeUser, UserLevel::Moderator, {}, O::Executed},
      {MessageType::Muzzle, UserLevel::Moderator, {}, O::Executed},
      {MessageType::Unmuzzle, UserLevel::Moderator, {}, O::Executed},
      {MessageType::Unregister, UserLevel::Moderator, {}, O::Executed},
      {MessageType::RegisterUser, UserLevel::Moderator, {}, O::Executed},
      {MessageType::AlterPassword, UserLevel::Admin, {}, O::Dropped},
      {MessageType::DataPortRequest, UserLevel::Admin, kTargetLine, O::Executed},
      {MessageType::LinkSpeedRequest, UserLevel::Moderator, kTargetLine, O::Executed},
      {MessageType::ChangePassword, UserLevel::Leech, {}, O::Executed},
      {MessageType::Wallop, UserLevel::Moderator, kBroadcastLine, O::Executed},
      {MessageType::Announce, UserLevel::Admin, kBroadcastLine, O::Executed},
      {MessageType::Cloak, UserLevel::Moderator, kBroadcastLine, O::Executed},
      {MessageType::UserModeRequest, UserLevel::Leech, kBroadcastLine, O::Executed},
  };
  for (const LinkCommandRow& row : kLinkCommandRows) {
    for (std::size_t t = 0; row.sender_level && t < row.types.count; ++t) {
      EXPECT_TRUE(std::ranges::any_of(cases, [&](const Case& c) {
        return wire(c.type) == row.types.values.at(t);
      })) << row.types.values.at(t) << " checks its sender but has no case";
    }
  }
  for (const Case& c : cases) {
    const std::uint16_t type = wire(c.type);
    testing::CapturedLines captured;
    const auto passed = gate(c.type, name_of(c.level) + " target 5");
    ASSERT_TRUE(passed.has_value()) << type;
    EXPECT_EQ(passed->name, name_of(c.level));
    EXPECT_EQ(passed->level, c.level);
    if (c.level == UserLevel::Leech) {
      EXPECT_TRUE(captured.lines.empty()) << type;
      continue;
    }
    const UserLevel below = *user_level_from_number(user_level_number(c.level) - 1);
    const auto refused = gate(c.type, name_of(below) + " target 5");
    ASSERT_FALSE(refused.has_value()) << type;
    EXPECT_EQ(refused.error(), c.below) << type;
    std::vector<std::string> lines;
    if (!c.line.empty()) {
      lines.push_back(std::string(c.line) + " error_id=insufficient-level message_type=" +
                      std::to_string(type) + " origin=22 generation=7\n");
    }
    EXPECT_EQ(captured.lines, lines) << type;
  }
}

// What a payload must hold is read before the sender: a payload without it ends as its
// row says, whoever the sender, and no sender line is written.
TEST_F(LinkedSenderGateTest, TheFieldsComeBeforeTheSender) {
  struct Case {
    MessageType type;
    std::string payload;
    O outcome;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {MessageType::DataPortRequest, "nobody target", O::NotExecuted,
       {"KESTRUM_LINK_PRIVILEGED_TARGET_DROPPED error_id=invalid-payload message_type=613\n"}},
      {MessageType::LinkSpeedRequest, "level5 target", O::NotExecuted,
       {"KESTRUM_LINK_PRIVILEGED_TARGET_DROPPED error_id=invalid-payload message_type=625\n"}},
      {MessageType::AlterPassword, "nobody target", O::NotExecuted, {}},
      {MessageType::ChangePassword, "nobody", O::Executed, {}},
      // Read in full, the sender is refused as the row says.
      {MessageType::AlterPassword, "nobody target secret", O::Dropped,
       {"KESTRUM_SERVER_LINK_COMMAND_DISCARDED error_id=unknown-sender\n"}},
      {MessageType::LinkSpeedRequest, "nobody target 5", O::Dropped,
       {"KESTRUM_LINK_PRIVILEGED_TARGET_DROPPED error_id=unknown-sender message_type=625 "
        "origin=22 generation=7\n",
        "KESTRUM_SERVER_LINK_COMMAND_DISCARDED error_id=unknown-sender\n"}},
  };
  for (const Case& c : cases) {
    testing::CapturedLines captured;
    const auto sender = gate(c.type, c.payload);
    ASSERT_FALSE(sender.has_value()) << c.payload;
    EXPECT_EQ(sender.error(), c.outcome) << wire(c.type) << " " << c.payload;
    EXPECT_EQ(captured.lines, c.lines) << wire(c.type) << " " << c.payload;
  }
}

} // namespace kestrum::linked_sender_gate_test
