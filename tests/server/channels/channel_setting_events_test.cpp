/*
 * Sends channel limit, level, mode and topic events through a command bench and checks both the
 * frames the requester gets back and the channel state left behind, read from a snapshot. Rows of
 * a table share one channel and run in order, so a row can depend on the value an earlier one set.
 * The first test calls the word parsers directly, and the last one builds query replies without
 * sending an event.
 */
#include "channels/channel_setting_events.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/records/channel.hpp"
#include "channels/registered_channel_store.hpp"
#include "channels/registry/channel_setting_replies.hpp"
#include "server/channels/channel_command_bench.hpp"

namespace kestrum {
namespace {

using testing::ChannelCommandBench;
using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

TEST(ChannelSettingWords, LimitsAndModeWordsAreReadStrictly) {
  struct LimitCase {
    std::string word;
    std::optional<std::uint16_t> limit;
  };
  // 0 and 1 are numbers but still refused, which makes 2 the lowest limit. 65536 is one past what
  // sixteen bits hold and must be refused, since a plain cast would turn it into 0. Leading zeros
  // are fine: 007 is read as decimal 7.
  for (const LimitCase& c : std::vector<LimitCase>{{"0", std::nullopt},
                                                   {"1", std::nullopt},
                                                   {"2", 2},
                                                   {"65535", 65535},
                                                   {"65536", std::nullopt},
                                                   {"+3", std::nullopt},
                                                   {"", std::nullopt},
                                                   {"007", 7}}) {
    EXPECT_EQ(parse_channel_member_limit(c.word), c.limit) << c.word;
  }
  // The sign gives the flag, true to set and false to clear; the rest may be a letter or the full
  // mode name, in upper or lower case.
  EXPECT_EQ(channel_mode_word_effect("+P"), (ChannelModeWordEffect{ChannelModes::kPrivate, true}));
  EXPECT_EQ(channel_mode_word_effect("-Registered"),
            (ChannelModeWordEffect{ChannelModes::kRegistered, false}));
  EXPECT_EQ(channel_mode_word_effect("+x"), std::nullopt);
  EXPECT_EQ(channel_mode_word_effect("+pm"), std::nullopt);
}

class ChannelSettingEventsTest : public ::testing::Test {
protected:
  ChannelSettingEventsTest() {
    mod = b.user("mod", UserLevel::Moderator);
    admin = b.user("admin", UserLevel::Admin);
    plain = b.user("plain", UserLevel::User);
    quiet = b.user("quiet", UserLevel::User, protocol::kUserModeError);
    // Joined as #Room while the payloads say #room: the lookup ignores case and answers show the
    // joined spelling.
    b.join(plain, "#Room");
  }

  ChannelCommandBench b;
  SessionHandle mod, admin, plain, quiet;
};

TEST_F(ChannelSettingEventsTest, LimitArgumentsAreCheckedBeforeTheJob) {
  struct LimitEvent {
    std::string name;
    SessionHandle who;
    std::string payload;
    // Empty both for a change that worked and for a refusal hidden from the sender; limit_after
    // tells the two apart.
    Frames answer;
    std::uint16_t limit_after;
  };
  // The first eight rows must leave the limit at 100, then it goes to 2 and to 65535. Out-of-range
  // numbers get the same answer as a missing argument, and setting the current limit again is
  // silent.
  const std::vector<LimitEvent> cases = {
      {"a User", plain, "#room 5", {{404, "permission denied"}}, 100},
      {"a quiet User", quiet, "#room 5", {}, 100},
      {"no arguments", mod, "#room", {{404, "wrong number of arguments"}}, 100},
      {"no such channel", mod, "#none 5", {{404, "no such channel"}}, 100},
      {"one", mod, "#room 1", {{404, "wrong number of arguments"}}, 100},
      {"a plus sign", mod, "#room +3", {{404, "wrong number of arguments"}}, 100},
      {"beyond 16 bits", mod, "#room 65536", {{404, "wrong number of arguments"}}, 100},
      {"the current limit", mod, "#room 100", {}, 100},
      {"two", mod, "#room 2", {}, 2},
      {"the largest", mod, "#room 65535", {}, 65535},
  };
  for (const LimitEvent& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        b.send(run_channel_limit_event, SessionEventKind::ChannelLimit, 826, c.payload, c.who),
        c.answer);
    EXPECT_EQ((*b.channels->channel_snapshot("#room"))->member_limit, c.limit_after);
  }
  // The members heard the changes.
  EXPECT_EQ(b.received(plain).back(),
            (DecodedFrame{403, "#Room Server mod changed limit on channel #Room to 65535."}));
}

TEST_F(ChannelSettingEventsTest, LevelsAreParsedWithTheUserLevelWordsAndBoundByTheActor) {
  struct LevelEvent {
    std::string name;
    SessionHandle who;
    std::string payload;
    Frames answer;
    std::uint64_t level_after;
  };
  // The current minimum binds the actor as well as the requested one. The Moderator, level 2, may
  // set 2 but not 3; once the Admin has raised it to 3, the same Moderator can't even lower it to
  // 1.
  const std::vector<LevelEvent> cases = {
      {"an unknown word", mod, "#room boss", {{404, "Invalid user level: boss"}}, 1},
      {"a Moderator to Admin", mod, "#room 3", {{404, "permission denied"}}, 1},
      {"a Moderator to Moderator", mod, "#room moderator", {}, 2},
      {"unchanged", mod, "#room 2", {}, 2},
      {"an Admin to Admin", admin, "#room Admin", {}, 3},
      {"now above the Moderator", mod, "#room 1", {{404, "permission denied"}}, 3},
  };
  for (const LevelEvent& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        b.send(run_channel_level_event, SessionEventKind::ChannelLevel, 823, c.payload, c.who),
        c.answer);
    EXPECT_EQ((*b.channels->channel_snapshot("#room"))->min_level, c.level_after);
  }
  EXPECT_EQ(
      b.received(plain).back(),
      (DecodedFrame{403, "#Room Server admin changed minimum level on channel #Room to Admin."}));
}

TEST_F(ChannelSettingEventsTest, ACloakedActorOfALevelChangeIsAnOperatorToUsers) {
  b.join(admin, "#Room");
  // One change is read by two members of different level, so the cloak must be in place first. The
  // earlier frames are read out next, so that the lists below hold this change alone.
  ASSERT_EQ(b.sessions.reg().set_cloak_state(mod, CloakRequest::On).kind,
            CloakOutcome::Kind::Changed);
  (void)b.received(plain);
  (void)b.received(admin);
  EXPECT_EQ(b.send(run_channel_level_event, SessionEventKind::ChannelLevel, 823, "#room 2", mod),
            Frames{});
  EXPECT_EQ(b.received(plain),
            (Frames{{403, "#Room Server Operator changed minimum level on channel #Room to "
                          "Moderator."}}));
  EXPECT_EQ(b.received(admin),
            (Frames{{403, "#Room Server mod changed minimum level on channel #Room to "
                          "Moderator."}}));
}

TEST_F(ChannelSettingEventsTest, ModeWordsApplyInOrderAndEndWithTheSummary) {
  // TOPIC has to be on first, otherwise -t would have nothing to clear and the final mode check
  // would pass without it.
  ASSERT_TRUE(b.channels->apply_channel_modes("#room", ChannelModes::kTopic, false));
  const auto answer =
      b.send(run_channel_mode_event, SessionEventKind::ChannelMode, 10209, "#room +P +x -t", mod);
  // The unknown word gets its own answer and doesn't stop the -t after it; the summary comes last.
  EXPECT_EQ(answer,
            (Frames{{404, "Unknown channel mode: +x."}, {404, "mode for channel #Room PRIVATE"}}));
  EXPECT_EQ((*b.channels->channel_snapshot("#room"))->modes, ChannelModes::kPrivate);
  // No words: the current modes; the summary is no error and reaches a quiet requester.
  const SessionHandle quiet_mod = b.user("qmod", UserLevel::Moderator, protocol::kUserModeError);
  EXPECT_EQ(
      b.send(run_channel_mode_event, SessionEventKind::ChannelMode, 10209, "#room", quiet_mod),
      (Frames{{404, "mode for channel #Room PRIVATE"}}));
  EXPECT_EQ(b.send(run_channel_mode_event, SessionEventKind::ChannelMode, 10209, "#room -p", mod),
            (Frames{{404, "mode for channel #Room <empty>"}}));
  EXPECT_EQ(b.send(run_channel_mode_event, SessionEventKind::ChannelMode, 10209, "#room +p", plain),
            (Frames{{404, "permission denied"}}));
}

TEST_F(ChannelSettingEventsTest, ModeRegistrationReachesTheStore) {
  EXPECT_EQ(
      b.send(run_channel_mode_event, SessionEventKind::ChannelMode, 10209, "#room +r +m", mod),
      (Frames{{404, "mode for channel #Room MODERATED REGISTERED"}}));
  EXPECT_TRUE((*b.channels->channel_snapshot("#room"))->locally_defined);
  // Read back from the database, not the live channel, to show that the definition was written.
  // Since +m follows +r, is_moderated also shows that a mode applied after the registering word is
  // in the stored definition.
  auto stored = load_registered_channels(b.database.database());
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->definitions.size(), 1U);
  EXPECT_TRUE(stored->definitions[0].is_moderated);
}

TEST_F(ChannelSettingEventsTest, TopicRightsDependOnMembershipOperatorsAndTheTopicMode) {
  b.join(mod, "#Room");
  struct TopicEvent {
    std::string name;
    SessionHandle who;
    std::string payload;
    Frames answer;
    std::string topic_after;
  };
  const std::string first = (*b.channels->channel_snapshot("#room"))->topic;
  // A payload with no text is a question, answered with type 410. The quiet non-member is refused
  // without a frame, which only the unchanged topic reveals. The Admin sets the topic without
  // being a member, and the topic is the rest of the payload, blanks included.
  const std::vector<TopicEvent> cases = {
      {"a member asks", plain, "#room", {{410, "#Room " + first}}, first},
      {"a plain member without TOPIC", plain, "#room hi all", {{404, "permission denied"}}, first},
      {"a non-member User", quiet, "#room hi", {}, first},
      {"a non-member Moderator", admin, "#room set from outside", {}, "set from outside"},
      {"a member Moderator", mod, "#room from inside", {}, "from inside"},
  };
  for (const TopicEvent& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        b.send(run_channel_topic_event, SessionEventKind::ChannelTopic, 410, c.payload, c.who),
        c.answer);
    EXPECT_EQ((*b.channels->channel_snapshot("#room"))->topic, c.topic_after);
  }
  // The member's change: the new topic, then who changed it.
  const Frames heard = b.received(plain);
  // Guards the size() - 2 index below, which would wrap around on a shorter list.
  ASSERT_GE(heard.size(), 2U);
  EXPECT_EQ(heard[heard.size() - 2], (DecodedFrame{410, "#Room from inside"}));
  EXPECT_EQ(heard.back(),
            (DecodedFrame{
                403, "#Room Server Moderator mod changed topic in channel #Room to from inside"}));
  // With TOPIC set a plain member may change it.
  ASSERT_TRUE(b.channels->apply_channel_modes("#room", ChannelModes::kTopic, false));
  EXPECT_EQ(
      b.send(run_channel_topic_event, SessionEventKind::ChannelTopic, 410, "#room mine now", plain),
      Frames{});
  EXPECT_EQ((*b.channels->channel_snapshot("#room"))->topic, "mine now");
}

TEST_F(ChannelSettingEventsTest, ThroughARouteAnswersAreNoticesAndNotSuppressed) {
  // This session got no frame for its refused limit change in the earlier table; with a route's
  // channel given, the refusal comes as a 403 in that channel. A limit of 1 is also out of range,
  // yet the answer is about permission, so that check comes first.
  EXPECT_EQ(b.send(run_channel_limit_event, SessionEventKind::ChannelLimit, 826, "#room 1", quiet,
                   "#Room"),
            (Frames{{403, "#Room Server permission denied"}}));
}

TEST_F(ChannelSettingEventsTest, SettingQueriesAnswerTheCurrentValueInTheChannel) {
  ASSERT_TRUE(b.channels->set_min_level("#room", 2));
  // The result has two layers: the outer one says whether this is a query at all, the inner one
  // holds the frames.
  const auto level = channel_setting_query_reply(b.runtime, 823, "", "#room", true);
  ASSERT_TRUE(level.has_value() && level->has_value());
  EXPECT_EQ(testing::decode_frames(**level),
            (Frames{{403, "#Room Server channel level is Moderator"}}));
  const auto limit = channel_setting_query_reply(b.runtime, 826, "  ", "#room", true);
  ASSERT_TRUE(limit.has_value() && limit->has_value());
  EXPECT_EQ(testing::decode_frames(**limit), (Frames{{403, "#Room Server channel limit is 100"}}));
  // A value after the command makes it a change, and type 410 has no query reply here, so both
  // leave the outer layer empty.
  EXPECT_FALSE(channel_setting_query_reply(b.runtime, 823, "3", "#room", true).has_value());
  EXPECT_FALSE(channel_setting_query_reply(b.runtime, 410, "", "#room", true).has_value());
  // An unknown channel is still taken as a query, but its reply has no frames.
  EXPECT_TRUE(channel_setting_query_reply(b.runtime, 826, "", "#none", true)->value().empty());
}

} // namespace
} // namespace kestrum
