// Channel settings changed by users of linked servers, on the channel command bench:
// what changes, who is told, and what the executor gets back.

#include "channels/linked_channel_settings.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/records/channel.hpp"
#include "server/channels/channel_command_bench.hpp"

namespace kestrum::testing {
namespace {

class LinkedChannelSettingsTest : public ::testing::Test {
protected:
  LinkedChannelSettingsTest() {
    plain = b.user("plain", UserLevel::User);
    watcher = b.user("watcher", UserLevel::Moderator);
    b.join(plain, "#Room");
  }
  std::uint64_t modes() { return (*b.channels->channel_snapshot("#room"))->modes; }

  ChannelCommandBench b;
  SessionHandle plain, watcher;
};

TEST_F(LinkedChannelSettingsTest, ModeWordsApplyInOrderForModeratorsOnly) {
  auto mode = [&](std::uint64_t level, std::vector<std::string> words) {
    return run_coro(b.io, [&] {
      return apply_linked_channel_mode(b.runtime, "remote", level, "#room", words);
    });
  };
  const auto refused = mode(1, {"+m"});
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ((*refused)->old_value, (*refused)->new_value);
  EXPECT_EQ(modes(), 0U);
  EXPECT_TRUE(b.received(watcher).empty());

  const auto changed = mode(2, {"+P", "-p", "+x", "+M"});
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ(modes(), ChannelModes::kModerated);
  const std::vector<DecodedFrame> told = b.received(watcher);
  ASSERT_EQ(told.size(), 1U);
  EXPECT_NE(told[0].payload.find("+MODERATED"), std::string::npos) << told[0].payload;
  EXPECT_EQ(told[0].payload.find("PRIVATE"), std::string::npos) << told[0].payload;

  EXPECT_EQ(run_coro(b.io, [&] {
              return apply_linked_channel_mode(b.runtime, "remote", 2, "#none", {"+m"});
            }),
            std::nullopt);
}

TEST_F(LinkedChannelSettingsTest, LevelAndLimitChangesTellTheMembers) {
  const auto level = run_coro(b.io, [&] {
    return apply_linked_channel_level(b.runtime, "remote", 3, "#room", 2, /*actor_cloaked=*/false);
  });
  ASSERT_TRUE(level);
  EXPECT_EQ(level->outcome, ChannelLevelChange::Outcome::Changed);
  EXPECT_EQ(b.received(plain).back(),
            (DecodedFrame{403, "#Room Server remote changed minimum level on channel #Room to "
                               "Moderator."}));
  const auto refused = run_coro(b.io, [&] {
    return apply_linked_channel_level(b.runtime, "remote", 1, "#room", 1, /*actor_cloaked=*/false);
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->outcome, ChannelLevelChange::Outcome::Refused);

  auto limit = [&](std::uint64_t actor_level, std::uint16_t value) {
    return run_coro(b.io, [&] {
      return apply_linked_channel_limit(b.runtime, "remote", actor_level, "#room", value);
    });
  };
  EXPECT_EQ(limit(2, 100).value()->new_value, 100U) << "the current limit";
  EXPECT_TRUE(b.received(plain).empty());
  EXPECT_EQ(limit(1, 5).value()->new_value, 100U) << "below Moderator";
  EXPECT_EQ(limit(2, 5).value()->new_value, 5U);
  EXPECT_EQ(b.received(plain),
            (std::vector<DecodedFrame>{
                {403, "#Room Server remote changed limit on channel #Room to 5."}}));
}

TEST_F(LinkedChannelSettingsTest, ACloakedActorOfALevelChangeIsAnOperatorToUsers) {
  b.join(watcher, "#Room");
  (void)b.received(plain);
  (void)b.received(watcher);
  const auto level = run_coro(b.io, [&] {
    return apply_linked_channel_level(b.runtime, "remote", 3, "#room", 2, /*actor_cloaked=*/true);
  });
  ASSERT_TRUE(level);
  EXPECT_EQ(b.received(plain),
            (std::vector<DecodedFrame>{{403, "#Room Server Operator changed minimum level on "
                                             "channel #Room to Moderator."}}));
  EXPECT_EQ(b.received(watcher),
            (std::vector<DecodedFrame>{{403, "#Room Server remote changed minimum level on "
                                             "channel #Room to Moderator."}}));
}

TEST_F(LinkedChannelSettingsTest, TopicRightsDependOnLinkedMembershipAndTheTopicMode) {
  auto topic = [&](std::string actor, std::uint64_t level, std::string text) {
    return run_coro(b.io, [&] {
      return apply_linked_channel_topic(b.runtime, actor, level, "#room", text);
    });
  };
  auto current = [&] { return (*b.channels->channel_snapshot("#room"))->topic; };
  ASSERT_TRUE(b.channels->set_linked_presence("#room", "member", 3, 1, true).has_value());
  (void)b.received(plain);

  EXPECT_TRUE(topic("stranger", 1, "nope"));
  EXPECT_NE(current(), "nope") << "a non-member User is refused";
  EXPECT_TRUE(topic("member", 1, "nope"));
  EXPECT_NE(current(), "nope") << "a member who is no operator, without TOPIC";

  EXPECT_TRUE(topic("stranger", 2, "quiet"));
  EXPECT_EQ(current(), "quiet");
  std::vector<DecodedFrame> seen = b.received(plain);
  EXPECT_TRUE(std::ranges::none_of(seen, [](const DecodedFrame& f) { return f.type == 403; }))
      << "a non-member Moderator sets the topic without the members' line";

  ASSERT_TRUE(b.channels->apply_channel_modes("#room", ChannelModes::kTopic, false));
  EXPECT_TRUE(topic("member", 1, "open"));
  EXPECT_EQ(current(), "open");
  seen = b.received(plain);
  EXPECT_TRUE(std::ranges::any_of(seen, [](const DecodedFrame& f) {
    return f.type == 403 && f.payload.find("member changed topic") != std::string::npos;
  }));
  EXPECT_TRUE(run_coro(b.io, [&] {
    return apply_linked_channel_topic(b.runtime, "member", 2, "#none", "x");
  })) << "an absent channel counts as handled";
}

} // namespace
} // namespace kestrum::testing
