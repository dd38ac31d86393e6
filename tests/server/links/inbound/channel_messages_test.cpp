// Channel messages from a link's peer: during its sync definitions, members and the
// operator and voice pairs of moderated channels are collected in order; after it
// joins, parts and re-announcements apply through the sink, and a join that gives the
// user operator rights or voice here is told to the user's own server.

#include "links/inbound/channel_messages.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/inbound/user_state_messages.hpp"
#include "protocol/links/link_envelope.hpp"
#include "server/links/inbound/inbound_handler_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace {

class ChannelMessagesTest : public InboundHandlerFixture {
protected:
  InboundVerdict define(const std::string& payload, bool via_broadcast, InboundSync* sync,
                        LinkDialect dialect = LinkDialect::Kestrum) {
    InboundLinkContext link = context(dialect);
    InboundLinkMessage message{inbound_frame(8008, payload), via_broadcast, 11};
    return run_coro(io, [&]() -> boost::asio::awaitable<InboundVerdict> {
      co_return co_await handle_channel_definition(std::move(link), sync, std::move(message));
    });
  }
  InboundVerdict member(const std::string& payload, bool via_broadcast, InboundSync* sync,
                        std::int32_t origin = 11) {
    return handle_channel_member(context(), sync,
                                 {inbound_frame(400, payload), via_broadcast, origin});
  }
  // A user state of the sync at `level`.
  void announce(InboundSync& sync, const std::string& nick, std::uint8_t level) {
    ASSERT_EQ(
        deliver_user_state(user_state_frame({.nick = nick, .level = level}), &sync, false, 11),
        InboundVerdict::Forward);
  }
  std::vector<std::string> pairs(const std::vector<ChannelMemberPair>& list) {
    std::vector<std::string> texts;
    for (const ChannelMemberPair& pair : list) {
      texts.push_back(pair.channel + " " + pair.nick);
    }
    return texts;
  }

  InboundSync collected{11, 7, "north.example"};
};

TEST_F(ChannelMessagesTest, TheSyncCollectsDefinitionsThenTheirMembersOnce) {
  (void)east->take();
  announce(collected, "Alice", 1);
  EXPECT_EQ(member("Alice #room", false, &collected), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("error_id=400-out-of-order"), 1U) << "no definition yet";

  EXPECT_EQ(define("#Room 1 topic 0 1 4", false, &collected), InboundVerdict::Forward);
  EXPECT_EQ(collected.phase, kSyncPhaseChannels);
  EXPECT_EQ(define("#ROOM 1 other 0 1 0", true, &collected), InboundVerdict::Drop)
      << "the first definition of a channel wins";
  EXPECT_EQ(define("#x 1", true, &collected), InboundVerdict::Drop);
  ASSERT_EQ(collected.channels.size(), 1U);
  EXPECT_EQ(collected.channels[0].definition.topic, "topic");
  ASSERT_EQ(collected.channel_relays.size(), 1U) << "only the direct definition";
  EXPECT_EQ(collected.channel_relays[0].name, "#Room");
  EXPECT_TRUE(runtime_test_received(*east).empty()) << "relayed only when the sync applies";

  struct Step {
    const char* payload;
    InboundVerdict verdict;
    const char* line;
  };
  const Step steps[] = {
      {"Alice #ROOM", InboundVerdict::Forward, nullptr},
      {"ALICE #room", InboundVerdict::Forward, nullptr}, // the same member
      {"Bob #room", InboundVerdict::Forward, nullptr},
      {"Alice #later", InboundVerdict::Drop, "error_id=400-unknown-channel"},
      {"Alice #room 3", InboundVerdict::Drop, "error_id=400-unreadable"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.payload);
    lines.clear();
    EXPECT_EQ(member(step.payload, false, &collected), step.verdict);
    if (step.line != nullptr) {
      EXPECT_EQ(lines_with(step.line), 1U);
    }
  }
  EXPECT_EQ(collected.channel_members.at("#room").nicks, (std::vector<std::string>{"Alice", "Bob"}));

  lines.clear();
  EXPECT_EQ(deliver_user_state(user_state_frame({.nick = "Carol"}), &collected, false, 11),
            InboundVerdict::Drop);
  EXPECT_EQ(lines_with("error_id=8012-out-of-order-or-duplicate"), 1U)
      << "user states come before the channels";
}

TEST_F(ChannelMessagesTest, PairsAreTakenOnlyForLowMembersOfModeratedChannelsFromTheirOrigin) {
  announce(collected, "Alice", 1);
  announce(collected, "Bob", 0);
  announce(collected, "Mod", 2);
  ASSERT_EQ(define("#room 1 t 0 1 4", false, &collected), InboundVerdict::Forward);
  ASSERT_EQ(define("#open 1 t 0 1 0", false, &collected), InboundVerdict::Forward);
  for (const char* payload : {"Alice #room", "Bob #room", "Mod #room", "Alice #open"}) {
    ASSERT_EQ(member(payload, false, &collected), InboundVerdict::Forward);
  }
  struct Step {
    const char* what;
    std::uint16_t type;
    const char* payload;
    bool via_broadcast;
    std::int32_t origin;
  };
  const Step steps[] = {
      {"a voice for Bob", 8009, "#ROOM Bob 11 1 1", false, 11},
      {"an operator for Alice", 8010, "#room Alice 11 1 1", true, 11},
      {"an operator moves Bob's voice", 8010, "#room bob 11 1 1", true, 11},
      {"a voice for an operator", 8009, "#room Alice 11 1 1", false, 11},
      {"an operator sent directly", 8010, "#room Alice 11 1 1", false, 11},
      {"a voice sent enveloped", 8009, "#room Alice 11 1 1", true, 11},
      {"a handle other than the origin", 8010, "#room Alice 12 1 1", true, 11},
      {"a flag clear", 8009, "#room Alice 11 1 0", false, 11},
      {"a Moderator", 8010, "#room Mod 11 1 1", true, 11},
      {"a channel not moderated", 8010, "#open Alice 11 1 1", true, 11},
      {"not a member", 8010, "#room Carol 11 1 1", true, 11},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(handle_channel_pair(collected, {inbound_frame(step.type, step.payload),
                                              step.via_broadcast, step.origin}),
              InboundVerdict::Drop);
  }
  EXPECT_EQ(pairs(collected.channel_operators),
            (std::vector<std::string>{"#room Alice", "#room bob"}));
  EXPECT_TRUE(collected.channel_voices.empty()) << "Bob's voice became an operator";
  EXPECT_TRUE(lines.empty()) << "refused pairs are silent";
}

TEST_F(ChannelMessagesTest, PairsMatchChannelsInAsciiCaseAndNicksInUnicodeCase) {
  // "\xc3\x89" is a capital E with acute accent, "\xc3\xa9" its small form.
  announce(collected, "\xc3\x89lan", 1);
  ASSERT_EQ(define("#Room 1 t 0 1 4", false, &collected), InboundVerdict::Forward);
  ASSERT_EQ(member("\xc3\x89lan #Room", false, &collected), InboundVerdict::Forward);
  struct Step {
    const char* what;
    std::uint16_t type;
    std::string payload;
    std::size_t operators;
    std::size_t voices;
  };
  const Step steps[] = {
      {"a voice", 8009, "#ROOM \xc3\xa9lan 11 1 1", 0, 1},
      {"the same voice again", 8009, "#room \xc3\x89LAN 11 1 1", 0, 1},
      {"an operator takes the voice's place", 8010, "#rOOm \xc3\xa9LAN 11 1 1", 1, 0},
      {"the same operator again", 8010, "#ROOM \xc3\x89lan 11 1 1", 1, 0},
      {"a voice for the operator", 8009, "#room \xc3\xa9lan 11 1 1", 1, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(handle_channel_pair(collected, {inbound_frame(step.type, step.payload),
                                              step.type == 8010, 11}),
              InboundVerdict::Drop);
    EXPECT_EQ(collected.channel_operators.size(), step.operators);
    EXPECT_EQ(collected.channel_voices.size(), step.voices);
  }
  EXPECT_EQ(pairs(collected.channel_operators),
            std::vector<std::string>{"#rOOm \xc3\xa9LAN"}) << "kept as received";
}

TEST_F(ChannelMessagesTest, AModeratedChannelOfThousandsKeepsEachPairOnceInTheOrderReceived) {
  constexpr int kMembers = 3000;
  std::vector<std::string> expected;
  for (int i = 0; i < kMembers; ++i) {
    announce(collected, "user" + std::to_string(i), 1);
  }
  ASSERT_EQ(define("#big 1 t 0 1 4", false, &collected), InboundVerdict::Forward);
  for (int i = 0; i < kMembers; ++i) {
    ASSERT_EQ(member("user" + std::to_string(i) + " #big", false, &collected),
              InboundVerdict::Forward);
  }
  auto pair = [&](std::uint16_t type, const std::string& payload) {
    EXPECT_EQ(handle_channel_pair(collected, {inbound_frame(type, payload), type == 8010, 11}),
              InboundVerdict::Drop);
  };
  // Every member is voiced, twice; the even ones are then made operators (in another
  // case), twice, and voiced once more, which an operator does not take.
  for (int i = 0; i < kMembers; ++i) {
    pair(8009, "#big user" + std::to_string(i) + " 11 1 1");
    pair(8009, "#BIG USER" + std::to_string(i) + " 11 1 1");
  }
  for (int i = 0; i < kMembers; i += 2) {
    pair(8010, "#Big USER" + std::to_string(i) + " 11 1 1");
    pair(8010, "#big user" + std::to_string(i) + " 11 1 1");
    pair(8009, "#big user" + std::to_string(i) + " 11 1 1");
    expected.push_back("#Big USER" + std::to_string(i));
  }
  EXPECT_EQ(pairs(collected.channel_operators), expected);
  std::vector<std::string> voices;
  for (int i = 1; i < kMembers; i += 2) {
    voices.push_back("#big user" + std::to_string(i));
  }
  EXPECT_EQ(pairs(collected.channel_voices), voices);
}

TEST_F(ChannelMessagesTest, LiveJoinsPartsAndDefinitionsApplyThroughTheSink) {
  // Alice is on far, behind north.
  ASSERT_EQ(deliver_user_state(user_state_frame({.handle = 20}), nullptr, true, 20),
            InboundVerdict::Forward);
  EXPECT_EQ(define("#room 1 t 0 1 0", true, nullptr), InboundVerdict::Forward);
  EXPECT_EQ(define("#room 1 t 0 1 0", true, nullptr), InboundVerdict::Drop) << "no change";
  EXPECT_EQ(member("Alice #room", true, nullptr, 20), InboundVerdict::Forward);
  EXPECT_EQ(channels->linked_member_list("#room").size(), 1U);
  EXPECT_EQ(member("Alice #room", false, nullptr, 20), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("error_id=400-not-broadcast"), 1U);

  const InboundLinkContext link = context();
  const auto part = [&](const std::string& payload, bool via_broadcast, bool synced) {
    return handle_channel_part(link, synced, {inbound_frame(401, payload), via_broadcast, 20});
  };
  EXPECT_EQ(part("\xff", true, false), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("error_id=401-before-sync"), 1U) << "refused before it is read";
  EXPECT_EQ(part("Alice #room", false, true), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("error_id=401-not-broadcast"), 1U);
  EXPECT_EQ(part("Alice", true, true), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("error_id=401-unreadable"), 1U);
  EXPECT_EQ(part("Alice #room", true, true), InboundVerdict::Forward);
  EXPECT_TRUE(channels->linked_member_list("#room").empty());
  EXPECT_EQ(member("Alice " + std::string(33, 'c'), true, nullptr, 20), InboundVerdict::Drop);
  EXPECT_EQ(lines_with("error_id=400-not-applied"), 1U);
}

TEST_F(ChannelMessagesTest, ALiveJoinTellsTheUsersServerWhatTheChannelGivesItHere) {
  // Alice is on far, behind north; #mod is moderated and lists her as operator and voice.
  ASSERT_EQ(deliver_user_state(user_state_frame({.handle = 20}), nullptr, true, 20),
            InboundVerdict::Forward);
  EXPECT_EQ(define("#mod 1 t 0 1 4", true, nullptr), InboundVerdict::Forward);
  EXPECT_EQ(define("#room 1 t 0 1 0", true, nullptr), InboundVerdict::Forward);
  ASSERT_TRUE(channels
                  ->edit_operators(
                      5, "#mod",
                      std::vector<OperatorEditTarget>{{.name = "alice", .skip_name_check = true}},
                      false, true)
                  .has_value());
  ASSERT_TRUE(channels->replace_voices("#mod", {"ALICE"}).has_value());
  ASSERT_TRUE(runtime->registry().lock()->topology().add_remote_server("north", 20, "far.example"));
  (void)north->take();

  EXPECT_EQ(member("Alice #mod", true, nullptr, 20), InboundVerdict::Forward);
  // To far, the server she is on, over the link her join came by; named as this server
  // (7), asking far to pass the change on.
  const std::vector<LinkOutboxItem> told = north->take();
  ASSERT_EQ(told.size(), 2U) << ::testing::PrintToString(lines);
  std::vector<std::string> inner;
  for (const LinkOutboxItem& item : told) {
    const auto relayed = protocol::decode_relayed_frame(item.frame, 65535);
    ASSERT_TRUE(relayed.is_parsed()) << item.frame.message_type;
    EXPECT_EQ(relayed.value().first, 20) << "to far";
    EXPECT_EQ(relayed.value().second, 7) << "from here";
    inner.push_back(std::to_string(relayed.value().inner.message_type) + ":" +
                    std::string(relayed.value().inner.payload.view()));
  }
  EXPECT_EQ(inner, (std::vector<std::string>{"8010:#mod Alice 7 1 1", "8009:#mod Alice 7 1 1"}));
  EXPECT_TRUE(runtime_test_received(*east).empty());

  EXPECT_EQ(member("Alice #mod", true, nullptr, 20), InboundVerdict::Forward);
  EXPECT_EQ(member("Alice #room", true, nullptr, 20), InboundVerdict::Forward);
  EXPECT_EQ(handle_channel_part(context(), true, {inbound_frame(401, "Alice #mod"), true, 20}),
            InboundVerdict::Forward);
  EXPECT_TRUE(north->take().empty()) << "a repeated join, a channel that gives nothing, a part";
  EXPECT_TRUE(lines.empty());
}

TEST_F(ChannelMessagesTest, ADirectReannouncementThatChangedTheChannelIsRelayedHere) {
  (void)east->take();
  EXPECT_EQ(define("#room 1 t 0 1 0", false, nullptr, LinkDialect::Vantrel),
            InboundVerdict::Forward);
  const std::vector<std::string> relayed = runtime_test_received(*east);
  ASSERT_EQ(relayed.size(), 1U);
  EXPECT_EQ(relayed[0].substr(0, 10), "8008:#room");
  EXPECT_EQ(define("#room 1 t 0 1 0", false, nullptr, LinkDialect::Vantrel),
            InboundVerdict::Forward);
  EXPECT_TRUE(runtime_test_received(*east).empty()) << "nothing changed";
  EXPECT_TRUE(lines.empty());
}

} // namespace
} // namespace kestrum::testing
