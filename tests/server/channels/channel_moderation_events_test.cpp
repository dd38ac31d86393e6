#include "channels/channel_moderation_events.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/reserved_names.hpp"
#include "server/channels/channel_command_bench.hpp"

namespace kestrum {
namespace {

using testing::ChannelCommandBench;
using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

TEST(OperatorTargetMapping, DescriptionsBecomeTheJobsTwoFlags) {
  struct MappingCase {
    OperatorTargetDescription target;
    bool skip_name_check;
    bool keep;
  };
  const std::vector<MappingCase> cases = {
      {{"nobody", false, false, 2}, false, false},
      {{"member", false, false, 1}, true, false},
      {{"outsider", false, false, 0}, true, false},
      {{"boss", true, false, 1}, true, true},
      {{"remote boss", true, false, 2}, false, true},
      {{"operserv", false, true, 2}, false, true},
      {{"", false, true, 2}, false, true},
  };
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(c.target.name);
    const OperatorEditTarget mapped = operator_edit_target(c.target);
    EXPECT_EQ(mapped.name, c.target.name);
    EXPECT_EQ(mapped.skip_name_check, c.skip_name_check);
    EXPECT_EQ(mapped.keep, c.keep);
  }
}

class ChannelModerationEventsTest : public ::testing::Test {
protected:
  ChannelModerationEventsTest() {
    b.runtime.reserved_names =
        std::make_shared<ReservedNameCheck>(ReservedNameCheck::with_defaults());
    mod = b.user("mod", UserLevel::Moderator);
    plain = b.user("plain", UserLevel::User);
    quiet = b.user("quietmod", UserLevel::User, protocol::kUserModeError);
    b.join(plain, "#Room");
  }

  std::optional<Frames> op(const std::string& payload, const SessionHandle& who,
                           std::optional<std::string> note = std::nullopt,
                           std::uint16_t type = 10204) {
    return b.send(run_channel_operator_mutation_event, SessionEventKind::ChannelOperatorMutation,
                  type, payload, who, std::move(note));
  }
  std::optional<Frames> ban(std::uint16_t type, const std::string& payload,
                            const SessionHandle& who,
                            std::optional<std::string> note = std::nullopt) {
    return b.send(run_channel_ban_event, SessionEventKind::ChannelBan, type, payload, who,
                  std::move(note));
  }

  ChannelCommandBench b;
  SessionHandle mod, plain, quiet;
};

TEST_F(ChannelModerationEventsTest, OperatorRequestsAreAnsweredPerTarget) {
  EXPECT_EQ(op("#room plain", plain), (Frames{{404, "permission denied"}}));
  EXPECT_EQ(op("#room plain", quiet), Frames{});
  EXPECT_EQ(op("#room", mod), (Frames{{404, "Invalid arguments"}}));
  EXPECT_EQ(op("#room", mod, "OperServ"), (Frames{{205, "OperServ wrong number of arguments"}}));
  EXPECT_EQ(op("#none plain", mod), (Frames{{404, "no such channel"}}));

  EXPECT_EQ(op("#room plain", mod), Frames{});
  EXPECT_EQ((*b.channels->channel_snapshot("#room"))->operators, std::vector<std::string>{"plain"});
  EXPECT_EQ(b.received(plain), (Frames{{404, "You are operator on channel #Room."}}));
  EXPECT_EQ(b.received(mod), (Frames{{404, "mod opped plain on channel #Room."}}));

  // Several targets at once: one answer each where there is something to say.
  EXPECT_EQ(op("#room plain operserv mod", mod),
            (Frames{{404, "plain is already an operator on channel #Room."},
                    {404, "operserv is already an operator on channel #Room."},
                    {404, "mod is already an operator on channel #Room."}}));
  EXPECT_EQ(op("#room plain operserv", mod, std::nullopt, 10205),
            (Frames{{404, "operserv is not an operator on channel #Room."}}));
  EXPECT_TRUE((*b.channels->channel_snapshot("#room"))->operators.empty());
}

TEST_F(ChannelModerationEventsTest, AChannelOfModeratorsCannotHaveOperators) {
  ASSERT_TRUE(b.channels->set_min_level("#room", 2));
  EXPECT_EQ(op("#room plain", mod), (Frames{{404, "Cannot assign ops for this channel"}}));
  EXPECT_TRUE(b.received(mod).empty());
}

TEST_F(ChannelModerationEventsTest, BanListsGoAsEntriesOrAsRouteNotices) {
  EXPECT_EQ(ban(420, "#room", mod), (Frames{{420, "#Room"}}));
  ASSERT_TRUE(b.channels->replace_bans("#room", {"a!*", "b!*"}));
  EXPECT_EQ(ban(420, "#room", mod),
            (Frames{{421, "#Room a!*"}, {421, "#Room b!*"}, {420, "#Room"}}));
  EXPECT_EQ(
      ban(420, "#room", mod, "#Room"),
      (Frames{{403, "#Room Server a!*"}, {403, "#Room Server b!*"}, {403, "#Room Server ."}}));
  EXPECT_EQ(ban(420, "#room", plain), (Frames{{404, "permission denied"}}));
  EXPECT_EQ(ban(422, "#room", mod), (Frames{{404, "wrong number of arguments"}}));
}

TEST_F(ChannelModerationEventsTest, BansChangeTheListAndTheJoinsItBars) {
  EXPECT_EQ(ban(422, "#none troll", mod), (Frames{{404, "channel ban failed: no such channel"}}));
  EXPECT_EQ(ban(422, "#room Troll reason words", mod), Frames{});
  EXPECT_EQ((*b.channels->channel_snapshot("#room"))->bans, std::vector<std::string>{"troll!*"});
  EXPECT_EQ(b.received(mod), (Frames{{404, "mod banned troll!* on #Room"}}));
  EXPECT_EQ(ban(422, "#room troll", mod), (Frames{{404, "already banned"}}));
  EXPECT_EQ(ban(423, "#room nobody", mod), (Frames{{404, "channel unban failed: no such ban"}}));

  const SessionHandle troll = b.user("troll", UserLevel::User);
  const auto snapshot = b.sessions.reg().snapshot_by_session(troll);
  auto refused =
      b.channels->join_channel(ChannelJoinRequest{.session = troll,
                                                  .member = channel_member_of(*snapshot, 0),
                                                  .channel = "#room",
                                                  .job = {},
                                                  .policy_checks = true,
                                                  .hash_prefix = false,
                                                  .announce_operator = false,
                                                  .server_alias = "hub"});
  EXPECT_FALSE(refused && refused->member_changed);

  EXPECT_EQ(ban(424, "#room", mod), Frames{});
  EXPECT_EQ(ban(424, "#room", mod), (Frames{{404, "There are no bans"}}));
}

TEST_F(ChannelModerationEventsTest, AnAddressBanNeedsTheUsersIpv4Address) {
  (void)b.user("v4user", UserLevel::User, 0, "203.0.113.9");
  (void)b.user("v6user", UserLevel::User, 0, "2001:db8::1");
  EXPECT_EQ(ban(8111, "#room V4User", mod), Frames{});
  EXPECT_EQ((*b.channels->channel_snapshot("#room"))->bans,
            std::vector<std::string>{"v4user!203.0.113.9"});
  EXPECT_EQ(ban(8111, "#room v6user", mod), (Frames{{404, "user v6user is not online"}}));
  EXPECT_EQ(ban(8111, "#room ghost", mod), (Frames{{404, "user ghost is not online"}}));
}

} // namespace
} // namespace kestrum
