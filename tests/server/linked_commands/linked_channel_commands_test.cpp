// Channel commands of users on a linked server, through the executor, on the channel
// command bench: the route gate, the sender check, and what each command changes here
// and whom it tells.

#include "linked_commands/linked_channel_commands.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/channel.hpp"
#include "linked_commands/link_command_executor.hpp"
#include "server/channels/channel_command_bench.hpp"
#include "server/delivery/delivery_fixture.hpp"

namespace kestrum::linked_channel_commands_test {
namespace {

using testing::DecodedFrame;
using testing::run_coro;
using O = LinkCommandOutcome;

constexpr std::int32_t kPeer = 22;
constexpr std::uint64_t kLink = 7;

// The fake directory, with the link speed the command sets.
class SpeedDirectory final : public UserDirectory {
public:
  FakeRemoteDirectory users;
  std::optional<NetworkUserView> lookup_network_user(std::string_view nick) const override {
    return users.lookup_network_user(nick);
  }
  std::vector<RemoteLocation> remote_locations(std::string_view nick) const override {
    return users.remote_locations(nick);
  }
  UserPresence find_user_presence(std::string_view nick) const override {
    return users.find_user_presence(nick);
  }
  std::optional<NetworkUserView> lookup_network_user_location(std::string_view nick) const override {
    return users.lookup_network_user_location(nick);
  }
  std::vector<NetworkUserView> remote_user_entries(std::string_view nick) const override {
    return users.remote_user_entries(nick);
  }
  std::uint8_t set_remote_link_speed(std::string_view nick, std::int64_t link_id, std::int32_t slot,
                                     std::uint8_t speed) override {
    for (NetworkUserView& entry : users.entries[nick_key(nick)]) {
      if (entry.link_id == link_id && entry.link_slot == slot) {
        entry.link_speed = speed;
        return 1;
      }
    }
    return 0;
  }
};

std::vector<std::uint16_t> types_of(const std::vector<DecodedFrame>& frames) {
  std::vector<std::uint16_t> types;
  for (const DecodedFrame& frame : frames) {
    types.push_back(frame.type);
  }
  return types;
}

class LinkedChannelCommandsTest : public ::testing::Test {
protected:
  LinkedChannelCommandsTest() {
    b.runtime.user_directory = directory;
    plain = b.user("plain", UserLevel::User, 0, "192.0.2.7");
    other = b.user("other", UserLevel::User);
    b.join(plain, "#Room");
    b.join(other, "#Room");
    remote("alice", UserLevel::Moderator);
    remote("leo", UserLevel::User);
  }

  // A user behind the link, a member of #Room here.
  void remote(const std::string& nick, UserLevel level) {
    directory->users.add(remote_entry(nick, static_cast<std::int64_t>(kLink), kPeer, level));
    ASSERT_TRUE(b.channels->set_linked_presence("#Room", nick, kLink, kPeer, true).has_value());
    (void)b.received(plain);
    (void)b.received(other);
  }

  O run(std::uint16_t type, std::string payload, std::uint8_t route = kLinkRouteBroadcast) {
    auto context = std::make_shared<const LinkedCommandContext>(LinkedCommandContext{
        std::shared_ptr<const SessionRuntime>(std::shared_ptr<void>{}, &b.runtime), nullptr});
    const LinkCommandOrigin origin{route, kLinkTextUtf8, kPeer, kLink};
    LinkFrame frame{type, protocol::SharedBytes::freeze(std::move(payload))};
    return run_coro(b.io, [&] { return run_link_command(context, origin, frame); });
  }

  ChannelSnapshot room() { return **b.channels->channel_snapshot("#room"); }

  testing::ChannelCommandBench b;
  std::shared_ptr<SpeedDirectory> directory = std::make_shared<SpeedDirectory>();
  SessionHandle plain, other;
};

TEST_F(LinkedChannelCommandsTest, TheRouteAndTheSenderDecideBeforeAnythingIsRead) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    std::uint8_t route;
    O outcome;
    bool heard; // plain hears a line
  };
  const Case cases[] = {
      {402, "leo #Room hello", kLinkRouteAddressed, O::Executed, true},
      {402, "leo #Room hello", kLinkRouteBroadcast, O::Executed, true},
      {826, "alice #Room 5", kLinkRouteAddressed, O::Dropped, false},
      {10209, "alice #Room +m", kLinkRouteRelayed, O::Dropped, false},
      {402, "leo", kLinkRouteBroadcast, O::Dropped, false},
      {402, " leo #Room hello", kLinkRouteBroadcast, O::Dropped, false},
      {402, "LEO #Room hello", kLinkRouteBroadcast, O::Dropped, false},
      {402, "mallory #Room hello", kLinkRouteBroadcast, O::Dropped, false},
      {402, "leo #Elsewhere hello", kLinkRouteBroadcast, O::Dropped, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.type, c.payload, c.route), c.outcome) << c.type << " " << c.payload;
    EXPECT_EQ(b.received(plain).size(), c.heard ? 1U : 0U) << c.payload;
    (void)b.received(other);
  }
  EXPECT_EQ(room().member_limit, 100U);
  EXPECT_EQ(room().modes, 0U);
}

TEST_F(LinkedChannelCommandsTest, ALinkedMembersLineReachesEachLocalMemberOnceUnlessModerated) {
  EXPECT_EQ(run(402, "leo #Room hi all"), O::Executed);
  EXPECT_EQ(run(824, "leo #Room \"waves\""), O::Executed);
  const std::vector<DecodedFrame> heard{{403, "#Room leo hi all"}, {824, "#Room leo \"waves\""}};
  EXPECT_EQ(b.received(plain), heard);
  EXPECT_EQ(b.received(other), heard);

  EXPECT_EQ(run(10209, "alice #Room +m"), O::Executed);
  (void)b.received(plain);
  EXPECT_EQ(run(402, "leo #Room may I"), O::Dropped) << "a plain member of a moderated channel";
  EXPECT_EQ(run(402, "alice #Room I may"), O::Executed) << "a Moderator has operator rights";
  EXPECT_EQ(b.received(plain), (std::vector<DecodedFrame>{{403, "#Room alice I may"}}));
}

TEST_F(LinkedChannelCommandsTest, LimitsAndLevelsFromModeratorsOnlyAndOnlyReadableOnes) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    O outcome;
    std::uint16_t limit;
    std::uint64_t level;
  };
  const Case cases[] = {
      {826, "alice #Room 1", O::Executed, 100, 1},
      {826, "alice #Room 70000", O::Executed, 100, 1},
      {826, "alice #Room 12a", O::Executed, 100, 1},
      {826, "leo #Room 5", O::Executed, 100, 1},
      {826, "alice #Room 2", O::Executed, 2, 1},
      {823, "alice #Room chief", O::Executed, 2, 1},
      {823, "leo #Room moderator", O::Executed, 2, 1},
      {823, "alice #Room moderator", O::Executed, 2, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.type, c.payload), c.outcome) << c.payload;
    EXPECT_EQ(room().member_limit, c.limit) << c.payload;
    EXPECT_EQ(room().min_level, c.level) << c.payload;
  }
}

TEST_F(LinkedChannelCommandsTest, ModerationBelowModeratorIsRefusedOrIgnoredByType) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    O outcome;
  };
  const Case cases[] = {
      {10204, "leo #Room plain", O::Dropped}, {10207, "leo #Room bye", O::Dropped},
      {820, "leo #Room bye", O::Dropped},     {8114, "leo #Fresh", O::Dropped},
      {10209, "leo #Room +m", O::Executed},   {10212, "leo #Room plain", O::Executed},
      {422, "leo #Room", O::Dropped},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.type, c.payload), c.outcome) << c.payload;
  }
  EXPECT_EQ(room().modes, 0U);
  EXPECT_TRUE(room().operators.empty());
  EXPECT_EQ(b.channels->channel_snapshot("#fresh").value(), std::nullopt);
}

TEST_F(LinkedChannelCommandsTest, TheLinkSpeedIsStoredOnlyFromZeroToTen) {
  for (const std::string_view speed : {"11", "-1", "x"}) {
    EXPECT_EQ(run(700, "leo " + std::string(speed)), O::Executed) << speed;
    EXPECT_EQ(directory->users.entries["leo"].front().link_speed, 0U) << speed;
  }
  EXPECT_EQ(run(700, "leo 10"), O::Executed);
  EXPECT_EQ(directory->users.entries["leo"].front().link_speed, 10U);
}

TEST_F(LinkedChannelCommandsTest, ARemoteOperatorKicksALocalMemberAndTheRankRuleHolds) {
  const SessionHandle mod = b.user("mod", UserLevel::Moderator);
  b.join(mod, "#Room");
  (void)b.received(plain);
  (void)b.received(other);
  EXPECT_EQ(run(829, "alice #Room mod out"), O::Executed);
  EXPECT_TRUE(b.received(mod).empty()) << "a target of the actor's own level stays";

  EXPECT_EQ(run(829, "alice #Room plain out"), O::Executed);
  EXPECT_EQ(types_of(b.received(plain)), std::vector<std::uint16_t>{401});
  const std::vector<DecodedFrame> told = b.received(other);
  ASSERT_EQ(told.size(), 2U);
  EXPECT_NE(told[0].payload.find("alice kicked plain out of channel #Room: out"), std::string::npos)
      << told[0].payload;
  EXPECT_EQ(told[1].type, 407);

  EXPECT_EQ(run(829, "alice #Room plain again"), O::Executed) << "no longer a member";
  EXPECT_TRUE(b.received(other).empty());
}

TEST_F(LinkedChannelCommandsTest, AKickedMemberOnALinkedServerLeavesHereToo) {
  EXPECT_EQ(run(829, "alice #Room leo bye"), O::Executed);
  const std::vector<DecodedFrame> told = b.received(other);
  ASSERT_EQ(told.size(), 2U);
  EXPECT_EQ(told[1], (DecodedFrame{407, told[1].payload}));
  EXPECT_TRUE(told[1].payload.starts_with("#Room leo")) << told[1].payload;
  EXPECT_EQ(run(402, "leo #Room still here"), O::Dropped) << "no longer a member here";
}

TEST_F(LinkedChannelCommandsTest, OperatorGrantsChangeOnlyWhoIsNotOneAlready) {
  EXPECT_EQ(run(10204, "alice #Room plain"), O::Executed);
  const std::vector<DecodedFrame> told = b.received(plain);
  ASSERT_EQ(told.size(), 1U);
  EXPECT_NE(told[0].payload.find("operator on channel #Room"), std::string::npos) << told[0].payload;

  EXPECT_EQ(run(10204, "alice #Room plain other"), O::Executed);
  EXPECT_TRUE(b.received(plain).empty()) << "already an operator";
  EXPECT_EQ(b.received(other).size(), 1U);
  EXPECT_EQ(room().operators, (std::vector<std::string>{"plain", "other"}));

  EXPECT_EQ(run(10205, "alice #Room plain"), O::Executed);
  EXPECT_EQ(room().operators, (std::vector<std::string>{"other"}));
}

TEST_F(LinkedChannelCommandsTest, ChannelBansByMaskAndByAddress) {
  EXPECT_EQ(run(8111, "alice #Room nobody"), O::Executed);
  EXPECT_TRUE(room().bans.empty()) << "a user known nowhere";
  EXPECT_EQ(run(8111, "alice #Room Plain"), O::Executed);
  EXPECT_EQ(room().bans, (std::vector<std::string>{"plain!192.0.2.7"}));
  EXPECT_EQ(run(422, "alice #Room 203.0.113.9"), O::Executed);
  EXPECT_EQ(run(423, "alice #Room plain!192.0.2.7"), O::Executed);
  EXPECT_EQ(room().bans, (std::vector<std::string>{"*!203.0.113.9"}));
  EXPECT_EQ(run(424, "leo #Room"), O::Executed) << "refused, silently";
  EXPECT_EQ(room().bans.size(), 1U);
  EXPECT_EQ(run(424, "alice #Room"), O::Executed);
  EXPECT_TRUE(room().bans.empty());
}

TEST_F(LinkedChannelCommandsTest, ADropPartsEveryLocalMemberOnce) {
  EXPECT_EQ(run(10207, "alice #Room closing"), O::Executed);
  for (const SessionHandle& member : {plain, other}) {
    const std::vector<std::uint16_t> types = types_of(b.received(member));
    EXPECT_EQ(std::ranges::count(types, 401), 1) << "its own part, once";
  }
  EXPECT_EQ(b.channels->channel_snapshot("#room").value(), std::nullopt);
}

TEST_F(LinkedChannelCommandsTest, AModeratorRegistersAChannelOnce) {
  EXPECT_EQ(run(8114, "alice #Fresh"), O::Executed);
  const auto fresh = b.channels->channel_snapshot("#fresh");
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_TRUE((*fresh)->locally_defined);
  EXPECT_EQ(run(8114, "alice #Fresh"), O::Executed) << "already there";
  EXPECT_EQ(run(8114, "alice " + std::string(33, 'x')), O::Dropped);
}

TEST(ParseI64Or, WholeTextsOnly) {
  struct Case {
    std::string_view text;
    std::int64_t value;
  };
  const Case cases[] = {{"5", 5},   {"+7", 7},  {"-9", -9}, {"", 42}, {"-", 42}, {"+", 42},
                        {"x", 42},  {"1x", 42}, {"+-1", 42}, {"99999999999999999999", 42}};
  for (const Case& c : cases) {
    EXPECT_EQ(parse_i64_or(c.text, 42), c.value) << c.text;
  }
}

} // namespace
} // namespace kestrum::linked_channel_commands_test
