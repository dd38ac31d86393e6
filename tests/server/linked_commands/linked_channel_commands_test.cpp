// Channel commands of users on a linked server, through the executor, on the channel
// command bench: the route gate, the sender check, and what each command changes here
// and whom it tells.

#include "linked_commands/linked_channel_commands.hpp"

#include <algorithm>
#include <ctime>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/records/channel.hpp"
#include "channels/timed_nick_memo.hpp"
#include "linked_commands/link_command_executor.hpp"
#include "server/channels/channel_command_bench.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum::linked_channel_commands_test {
namespace {

using testing::DecodedFrame;
using testing::run_coro;
using O = LinkCommandOutcome;

// Each command that run() sends carries this server id and link generation, and remote() files its
// users under the same pair, so alice and leo count as users of the link that the command came
// over.
constexpr std::int32_t kPeer = 22;
constexpr std::uint64_t kLink = 7;

// The fake directory, with the link speed, share figures and data port the commands set.
class SpeedDirectory final : public RemoteUsersDirectory {
public:
  std::optional<NetworkUserView> lookup_network_user_location(std::string_view nick) const override {
    return users.lookup_network_user_location(nick);
  }
  std::vector<NetworkUserView> remote_user_entries(std::string_view nick) const override {
    return users.remote_user_entries(nick);
  }
  // The setters return 1 for a changed entry and 0 for none, so the code under test can tell a
  // stored figure from a nick that this link does not hold.
  std::uint8_t set_remote_link_speed(std::string_view nick, std::int64_t link_id, std::int32_t slot,
                                     std::uint8_t speed) override {
    return change_entry(nick, link_id, slot, [speed](NetworkUserView& entry) { entry.link_speed = speed; });
  }
  std::uint8_t set_remote_data_port(std::string_view nick, std::int64_t link_id, std::int32_t slot,
                                    std::uint16_t port) override {
    return change_entry(nick, link_id, slot, [port](NetworkUserView& entry) { entry.data_port = port; });
  }
  RemoteCloakOutcome set_remote_cloak_state(std::string_view nick, std::int64_t link_id,
                                            std::int32_t slot, std::optional<bool> cloaked) override {
    return users.change_remote_cloak(nick, link_id, slot, cloaked);
  }
  std::uint8_t set_remote_share_counts(std::string_view nick, std::int64_t link_id, std::int32_t slot,
                                       const std::array<std::int64_t, 4>& counts) override {
    return change_entry(nick, link_id, slot, [&counts](NetworkUserView& entry) { entry.share_counts = counts; });
  }

private:
  // Applies `change` to the entry of `nick` on that link and slot: 1, or 0 when there is none.
  template <class Change>
  std::uint8_t change_entry(std::string_view nick, std::int64_t link_id, std::int32_t slot, Change change) {
    // Nick, link and slot are looked up together, so an entry of the same nick under another link
    // is not touched by mistake. The pointer is used within this call and not kept.
    NetworkUserView* entry = users.entry_on_link(nick, link_id, slot);
    if (entry == nullptr) {
      return 0;
    }
    change(*entry);
    return 1;
  }
};

// The link side: this server is id 99; what went back to the origin and what was flooded.
class RecordingLinks final : public LinkCommandLinks {
public:
  // Equality covers origin and generation as well as the frame, so comparing a whole list also
  // proves which link an answer went over.
  struct Sent {
    std::int32_t origin = 0;
    std::uint64_t generation = 0;
    DecodedFrame frame;
    friend bool operator==(const Sent&, const Sent&) = default;
  };
  // This id differs from kPeer, so a line passed on shows whether the server number was rewritten:
  // "#Room plain 22 1 1" comes in and "#Room plain 99 1 0" goes out.
  std::optional<std::int32_t> own_server_id() const override { return 99; }
  bool send_to_origin(std::int32_t origin, std::uint64_t generation, LinkFrame frame) override {
    // The payload is copied into a string, so the record stays readable after the frame is gone.
    back.push_back({origin, generation, {frame.message_type, std::string(frame.payload.view())}});
    return true;
  }
  std::optional<std::int32_t> neighbour_of_generation(std::uint64_t /*generation*/) const override {
    return std::nullopt;
  }
  std::size_t broadcast(const LinkFrame& frame) override {
    flooded.push_back({frame.message_type, std::string(frame.payload.view())});
    return 1;
  }
  // Answers and floods are kept apart and pile up until a test clears them; the table tests clear
  // the list before each case so that a case sees its own frames alone.
  std::vector<Sent> back;
  std::vector<DecodedFrame> flooded;
};

// Reduces frames to their types for tests where the order or number of messages matters and the
// wording does not.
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
    // The directory has to be in the runtime before the first command, because senders are looked
    // up there.
    b.runtime.user_directory = directory;
    plain = b.user("plain", UserLevel::User, 0, "192.0.2.7");
    other = b.user("other", UserLevel::User);
    b.join(plain, "#Room");
    b.join(other, "#Room");
    // The two remote users stand on either side of the permission checks: alice passes those that
    // ask for a Moderator, leo fails them. They join after the local members, and remote() empties
    // both local outboxes, so each test starts with nothing waiting.
    remote("alice", UserLevel::Moderator);
    remote("leo", UserLevel::User);
  }

  // A user behind the link, a member of #Room here.
  void remote(const std::string& nick, UserLevel level) {
    // A sender needs both records: the directory entry to be known at all, and the linked presence
    // to count as a member of the channel. "mallory" in the tests below has neither.
    directory->users.add(remote_entry(nick, static_cast<std::int64_t>(kLink), kPeer, level));
    // A failed assertion leaves this helper but not the constructor, so the test body would still
    // run, with the join lines unread.
    ASSERT_TRUE(b.channels->set_linked_presence("#Room", nick, kLink, kPeer, true).has_value());
    (void)b.received(plain);
    (void)b.received(other);
  }

  O run(std::uint16_t type, std::string payload, std::uint8_t route = kLinkRouteBroadcast) {
    // The shared pointer is built with an empty owner, so it points at the bench's runtime without
    // keeping it alive or deleting it. That holds because the bench is a fixture member and
    // outlives each run.
    auto context = std::make_shared<const LinkedCommandContext>(LinkedCommandContext{
        std::shared_ptr<const SessionRuntime>(std::shared_ptr<void>{}, &b.runtime), links});
    const LinkCommandOrigin origin{route, kLinkTextUtf8, kPeer, kLink};
    LinkFrame frame{type, protocol::SharedBytes::freeze(std::move(payload))};
    return run_coro(b.io, [&] { return run_link_command(context, origin, frame); });
  }

  // Two layers are unwrapped: the result of the call, then the optional that is empty when there
  // is no such channel. The channel must therefore exist; tests that expect it to be missing ask
  // channel_snapshot themselves. The lower-case name finds "#Room", so lookup ignores case.
  ChannelSnapshot room() { return **b.channels->channel_snapshot("#room"); }

  // Declared first, so it is built before the directory, links and sessions and destroyed after
  // them.
  testing::ChannelCommandBench b;
  std::shared_ptr<SpeedDirectory> directory = std::make_shared<SpeedDirectory>();
  std::shared_ptr<RecordingLinks> links = std::make_shared<RecordingLinks>();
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
  // The first two rows show that 402 is taken on either route, while 826 is refused when addressed
  // and 10209 when relayed, although alice has the rights for both. The later rows use a good
  // route and fail on the text: no channel, an empty first word because of the leading space, a
  // different spelling of "leo", an unknown nick, and a channel leo is not in.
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
    // Reading an outbox empties it, so the count belongs to this case. The other member's box is
    // emptied too, to keep the cases independent.
    EXPECT_EQ(b.received(plain).size(), c.heard ? 1U : 0U) << c.payload;
    (void)b.received(other);
  }
  // 100 and 0 are the values the channel began with, which proves that the dropped limit of 5 and
  // the dropped +m changed nothing.
  EXPECT_EQ(room().member_limit, 100U);
  EXPECT_EQ(room().modes, 0U);
}

TEST_F(LinkedChannelCommandsTest, ALinkedMembersLineReachesEachLocalMemberOnceUnlessModerated) {
  EXPECT_EQ(run(402, "leo #Room hi all"), O::Executed);
  EXPECT_EQ(run(824, "leo #Room \"waves\""), O::Executed);
  // 402 arrives as 403 and 824 keeps its type; in both, the channel moves ahead of the nick. The
  // quotes of the 824 text stay in place.
  const std::vector<DecodedFrame> heard{{403, "#Room leo hi all"}, {824, "#Room leo \"waves\""}};
  EXPECT_EQ(b.received(plain), heard);
  EXPECT_EQ(b.received(other), heard);

  // Turns moderation on for the rest of the test. The lines this causes are read away so that the
  // last comparison sees chat alone.
  EXPECT_EQ(run(10209, "alice #Room +m"), O::Executed);
  (void)b.received(plain);
  EXPECT_EQ(run(402, "leo #Room may I"), O::Dropped) << "a plain member of a moderated channel";
  EXPECT_EQ(run(402, "alice #Room I may"), O::Executed) << "a Moderator has operator rights";
  // Comparing the full list also proves that leo's dropped line did not get through.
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
  // The cases share one channel, so each row lists the values left after all rows before it. A
  // refused value still gives Executed, which means only the channel's state tells the rows apart.
  // A limit of 1 is refused and 2 is taken; 70000 is above the 65535 that 16 bits can hold; "12a"
  // has a trailing letter. For 823, "chief" is no level name, leo lacks the rank, and "moderator"
  // raises the level from 1 to 2.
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
  // leo lacks the rank in each row, yet the outcome depends on the type: 10209 and 10212 count as
  // Executed without effect, the others as Dropped. The table pins this difference, so the two
  // must not be merged.
  const Case cases[] = {
      {10204, "leo #Room plain", O::Dropped}, {10207, "leo #Room bye", O::Dropped},
      {820, "leo #Room bye", O::Dropped},     {8114, "leo #Fresh", O::Dropped},
      {10209, "leo #Room +m", O::Executed},   {10212, "leo #Room plain", O::Executed},
      {422, "leo #Room", O::Dropped},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.type, c.payload), c.outcome) << c.payload;
  }
  // Executed alone would not show that +m was ignored, so the modes are checked. Reading them also
  // relies on the refused 10207 having left the channel in place.
  EXPECT_EQ(room().modes, 0U);
  EXPECT_TRUE(room().operators.empty());
  EXPECT_EQ(b.channels->channel_snapshot("#fresh").value(), std::nullopt);
}

TEST_F(LinkedChannelCommandsTest, TheLinkSpeedIsStoredOnlyFromZeroToTen) {
  // 11 and -1 lie just outside the two ends of the range and "x" is no number. All three report
  // Executed, so the stored speed, still 0, is the real check.
  for (const std::string_view speed : {"11", "-1", "x"}) {
    EXPECT_EQ(run(700, "leo " + std::string(speed)), O::Executed) << speed;
    EXPECT_EQ(directory->users.entries["leo"].front().link_speed, 0U) << speed;
  }
  // The upper end itself is accepted. The earlier refusals left 0, so a stored 10 can only come
  // from this command.
  EXPECT_EQ(run(700, "leo 10"), O::Executed);
  EXPECT_EQ(directory->users.entries["leo"].front().link_speed, 10U);
}

TEST_F(LinkedChannelCommandsTest, ARemoteOperatorKicksALocalMemberAndTheRankRuleHolds) {
  // Has the same level as alice, which is enough to be protected from her kick; "plain", a User,
  // is not.
  const SessionHandle mod = b.user("mod", UserLevel::Moderator);
  b.join(mod, "#Room");
  (void)b.received(plain);
  (void)b.received(other);
  EXPECT_EQ(run(829, "alice #Room mod out"), O::Executed);
  EXPECT_TRUE(b.received(mod).empty()) << "a target of the actor's own level stays";

  EXPECT_EQ(run(829, "alice #Room plain out"), O::Executed);
  // The kicked member first gets a notice as a channel line (403) and then its own part (401).
  EXPECT_EQ(types_of(b.received(plain)), (std::vector<std::uint16_t>{403, 401}));
  const std::vector<DecodedFrame> told = b.received(other);
  ASSERT_EQ(told.size(), 2U);
  EXPECT_NE(told[0].payload.find("alice kicked plain out of channel #Room: out"), std::string::npos)
      << told[0].payload;
  // Those who stay see the same notice, then a 407 for the member who left, not a 401.
  EXPECT_EQ(told[1].type, 407);

  // Kicking someone who has already left still reports Executed, but the channel must not hear
  // about it a second time.
  EXPECT_EQ(run(829, "alice #Room plain again"), O::Executed) << "no longer a member";
  EXPECT_TRUE(b.received(other).empty());
}

TEST_F(LinkedChannelCommandsTest, AKickedMemberOnALinkedServerLeavesHereToo) {
  EXPECT_EQ(run(829, "alice #Room leo bye"), O::Executed);
  const std::vector<DecodedFrame> told = b.received(other);
  ASSERT_EQ(told.size(), 2U);
  // The payload is taken from the frame itself, so this line checks the type alone; the next one
  // checks how the payload starts.
  EXPECT_EQ(told[1], (DecodedFrame{407, told[1].payload}));
  EXPECT_TRUE(told[1].payload.starts_with("#Room leo")) << told[1].payload;
  // leo is still in the directory, so this drop comes from the lost membership and not from an
  // unknown sender.
  EXPECT_EQ(run(402, "leo #Room still here"), O::Dropped) << "no longer a member here";
}

TEST_F(LinkedChannelCommandsTest, OperatorGrantsChangeOnlyWhoIsNotOneAlready) {
  EXPECT_EQ(run(10204, "alice #Room plain"), O::Executed);
  const std::vector<DecodedFrame> told = b.received(plain);
  ASSERT_EQ(told.size(), 1U);
  EXPECT_NE(told[0].payload.find("operator on channel #Room"), std::string::npos) << told[0].payload;

  // One command may name several targets. plain already holds the right and hears nothing, while
  // other is granted it and gets one line.
  EXPECT_EQ(run(10204, "alice #Room plain other"), O::Executed);
  EXPECT_TRUE(b.received(plain).empty()) << "already an operator";
  EXPECT_EQ(b.received(other).size(), 1U);
  // Operators are listed in the order they were granted, and the repeated grant did not add plain
  // twice.
  EXPECT_EQ(room().operators, (std::vector<std::string>{"plain", "other"}));

  EXPECT_EQ(run(10205, "alice #Room plain"), O::Executed);
  EXPECT_EQ(room().operators, (std::vector<std::string>{"other"}));
}

TEST_F(LinkedChannelCommandsTest, ChannelBansByMaskAndByAddress) {
  EXPECT_EQ(run(8111, "alice #Room nobody"), O::Executed);
  EXPECT_TRUE(room().bans.empty()) << "a user known nowhere";
  EXPECT_EQ(run(8111, "alice #Room Plain"), O::Executed);
  EXPECT_EQ(room().bans, (std::vector<std::string>{"plain!192.0.2.7"}));
  // 422 takes an address and stores it with a star for the nick. The 423 that follows removes the
  // first mask by its exact text, so the address ban is the one left.
  EXPECT_EQ(run(422, "alice #Room 203.0.113.9"), O::Executed);
  EXPECT_EQ(run(423, "alice #Room plain!192.0.2.7"), O::Executed);
  EXPECT_EQ(room().bans, (std::vector<std::string>{"*!203.0.113.9"}));
  EXPECT_EQ(run(424, "leo #Room"), O::Executed) << "refused, silently";
  EXPECT_EQ(room().bans.size(), 1U);
  // The same 424 that did nothing for leo empties the whole list for a Moderator.
  EXPECT_EQ(run(424, "alice #Room"), O::Executed);
  EXPECT_TRUE(room().bans.empty());
}

TEST_F(LinkedChannelCommandsTest, ADropPartsEveryLocalMemberOnce) {
  EXPECT_EQ(run(10207, "alice #Room closing"), O::Executed);
  for (const SessionHandle& member : {plain, other}) {
    const std::vector<std::uint16_t> types = types_of(b.received(member));
    // A member may get other lines about the drop as well, so the parts are counted rather than
    // the whole list compared.
    EXPECT_EQ(std::ranges::count(types, 401), 1) << "its own part, once";
  }
  // The channel itself is gone, not merely empty, which is why room() cannot be used here.
  EXPECT_EQ(b.channels->channel_snapshot("#room").value(), std::nullopt);
}

TEST_F(LinkedChannelCommandsTest, AModeratorRegistersAChannelOnce) {
  EXPECT_EQ(run(8114, "alice #Fresh"), O::Executed);
  const auto fresh = b.channels->channel_snapshot("#fresh");
  // Both layers are checked before use: the lookup has to succeed and the channel has to be there.
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_TRUE((*fresh)->locally_defined);
  EXPECT_EQ(run(8114, "alice #Fresh"), O::Executed) << "already there";
  EXPECT_EQ(run(8114, "alice " + std::string(33, 'x')), O::Dropped);
}

TEST_F(LinkedChannelCommandsTest, ShareFiguresNeedFourWordsAndReadNonNumbersAsTheirDefaults) {
  const std::array<std::int64_t, 4> untouched{};
  struct Case {
    std::string payload;
    std::array<std::int64_t, 4> stored;
  };
  // The short line must come first, while the stored figures are still all zero. A word that is no
  // number takes the default of its position: 0 for the second, -1 for the third and fourth. In
  // the last row the fifth word, 8, is ignored.
  const Case cases[] = {
      {"leo 1 2 3", untouched},
      {"leo 5 x 7 9", {5, 0, 7, 9}},
      {"leo 1 2 y z 8", {1, 2, -1, -1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(8112, c.payload), O::Executed) << c.payload;
    EXPECT_EQ(directory->users.entries["leo"].front().share_counts, c.stored) << c.payload;
  }
  EXPECT_EQ(run(8112, "leo 1 2 3 4", kLinkRouteAddressed), O::Dropped) << "only flooded";
}

TEST_F(LinkedChannelCommandsTest, AnInvitationReachesOnlyALocalUserNotInTheChannel) {
  // The memo has to be installed before the first invitation, since the end of the test reads back
  // what was noted for carol.
  b.runtime.invitation_memo = std::make_shared<TimedNickMemo>();
  const SessionHandle carol = b.user("carol", UserLevel::User);
  struct Case {
    std::uint16_t type;
    std::string payload;
    std::size_t carol_frames;
  };
  // 430 names the nick before the channel and 10210 the channel before the nick; both must give
  // carol the same two frames. The overlong name is 33 characters with its "#".
  const Case cases[] = {
      {430, "leo carol #Room", 2},
      {10210, "leo #Room carol", 2},
      {430, "leo plain #Room", 0},                    // already in the channel
      {430, "leo alice #Elsewhere", 0},               // behind the link: its own server invites
      {430, "leo carol #" + std::string(32, 'x'), 0}, // no such channel can exist
      {430, "mallory carol #Room", 0},                // no such sender
  };
  for (const Case& c : cases) {
    // The outcome is Answered whether or not anyone was invited, and just the unknown sender gives
    // Dropped. The frame counts carry the real check.
    const O expected = c.payload.starts_with("mallory") ? O::Dropped : O::Answered;
    EXPECT_EQ(run(c.type, c.payload, kLinkRouteAddressed), expected) << c.payload;
    const std::vector<std::uint16_t> types = types_of(b.received(carol));
    EXPECT_EQ(types.size(), c.carol_frames) << c.payload;
    if (c.carol_frames == 2) {
      EXPECT_EQ(std::ranges::count(types, 430), 1) << c.payload;
      EXPECT_EQ(std::ranges::count(types, 404), 1) << c.payload;
    }
    EXPECT_TRUE(b.received(plain).empty()) << c.payload;
  }
  // After two valid invitations and several refused ones, the memo still names the channel of the
  // valid ones.
  EXPECT_EQ(b.runtime.invitation_memo->recall("carol", static_cast<std::uint64_t>(std::time(nullptr))),
            std::optional<std::string>("#Room"));
}

TEST_F(LinkedChannelCommandsTest, AnOperatorLineChangesOnceAndIsFloodedOnlyWhenItCameAddressed) {
  struct Case {
    std::string payload;
    std::uint8_t route;
    std::vector<std::string> operators;
    std::size_t announcements; // to plain
    std::vector<DecodedFrame> flooded;
  };
  // After channel, nick and server id come two figures: 1 to grant or 0 to take away, then 1 to
  // ask for a repeat. The first row grants plain and floods the line under id 99 with the last
  // figure 0, so a receiver does not repeat it again. The same line sent twice changes nothing and
  // is not flooded. leo's row ends in 0 and is not passed on either. The rows build on each
  // other's operators.
  const Case cases[] = {
      {"#Room plain 22 1 1", kLinkRouteAddressed, {"plain"}, 1, {{8010, "#Room plain 99 1 0"}}},
      {"#Room plain 22 1 1", kLinkRouteAddressed, {"plain"}, 0, {}},         // no change, no echo
      {"#Room other 22 1 1", kLinkRouteBroadcast, {"plain", "other"}, 1, {}}, // the flood carries it
      {"#Room leo 22 1 0", kLinkRouteAddressed, {"plain", "other", "leo"}, 1, {}},
      {"#Room nobody 22 1 1", kLinkRouteAddressed, {"plain", "other", "leo"}, 0, {}},
      {"#Room plain 22 0 1", kLinkRouteAddressed, {"other", "leo"}, 0, {{8010, "#Room plain 99 0 0"}}},
  };
  for (const Case& c : cases) {
    links->flooded.clear();
    EXPECT_EQ(run(8010, c.payload, c.route), O::Executed) << c.payload;
    EXPECT_EQ(room().operators, c.operators) << c.payload;
    EXPECT_EQ(b.received(plain).size(), c.announcements) << c.payload;
    (void)b.received(other);
    EXPECT_EQ(links->flooded, c.flooded) << c.payload;
  }
  // Operator lines spread by flooding and are never answered over the link they came from, unlike
  // the voice lines further down.
  EXPECT_TRUE(links->back.empty());
  EXPECT_EQ(run(8010, "#Room plain 22"), O::Dropped);
}

TEST_F(LinkedChannelCommandsTest, AnOperatorLineNamesTheServerAndLeavesLevelledChannelsAlone) {
  EXPECT_EQ(run(8010, "#Room plain 22 1 0"), O::Executed);
  const std::vector<DecodedFrame> own = b.received(plain);
  ASSERT_EQ(own.size(), 1U);
  // The command carries the number 22, but people read the linked server's name, "hub". The target
  // is addressed as "you" and the others see the nick.
  EXPECT_NE(own[0].payload.find("Server hub set you as operator on channel #Room"), std::string::npos)
      << own[0].payload;
  const std::vector<DecodedFrame> told = b.received(other);
  ASSERT_EQ(told.size(), 1U);
  EXPECT_NE(told[0].payload.find("Server hub set plain as operator"), std::string::npos) << told[0].payload;

  // With a minimum level of 2 on the channel, an operator line still reports Executed but grants
  // nothing and is not flooded, even though it asks for a repeat. plain keeps the right it was
  // given earlier.
  ASSERT_TRUE(b.channels->set_min_level("#Room", 2).has_value());
  EXPECT_EQ(run(8010, "#Room other 22 1 1", kLinkRouteAddressed), O::Executed);
  EXPECT_EQ(room().operators, std::vector<std::string>{"plain"});
  EXPECT_TRUE(links->flooded.empty());
}

TEST_F(LinkedChannelCommandsTest, AVoiceLineGoesBackOnlyOverItsLinkAndOnlyWhenItChangedSomething) {
  using Sent = RecordingLinks::Sent;
  struct Case {
    std::string payload;
    std::uint8_t route;
    std::vector<std::string> voices;
    std::vector<Sent> back;
  };
  // The answer keeps the last figure at 1, unlike the operator flood, so a bounce can end only
  // because the second arrival changes nothing: the first row answers, the identical second one
  // does not. A last figure of 0 asks for no answer. For the unknown channel the voices listed are
  // those of #Room, left as they were.
  const Case cases[] = {
      {"#Room plain 22 1 1", kLinkRouteBroadcast, {"plain"}, {{kPeer, kLink, {8009, "#Room plain 99 1 1"}}}},
      {"#Room plain 22 1 1", kLinkRouteAddressed, {"plain"}, {}}, // the bounce stops here
      {"#Room other 22 1 0", kLinkRouteAddressed, {"plain", "other"}, {}},
      {"#Room plain 22 0 1", kLinkRouteAddressed, {"other"}, {{kPeer, kLink, {8009, "#Room plain 99 0 1"}}}},
      {"#Elsewhere plain 22 1 1", kLinkRouteAddressed, {"other"}, {}},
  };
  // A Moderator has operator rights by level, so this member sees what the channel's operators are
  // told. Its join lines are read away first, because the checks at the end look at the front of
  // each outbox.
  const SessionHandle watcher = b.user("watcher", UserLevel::Moderator);
  b.join(watcher, "#Room");
  (void)b.received(watcher);
  (void)b.received(plain);
  for (const Case& c : cases) {
    links->back.clear();
    EXPECT_EQ(run(8009, c.payload, c.route), O::Executed) << c.payload;
    EXPECT_EQ(room().voices, c.voices) << c.payload;
    EXPECT_EQ(links->back, c.back) << c.payload;
  }
  EXPECT_TRUE(links->flooded.empty());
  // The outboxes were not read during the loop, so the front frame belongs to the first row's
  // grant.
  const std::vector<DecodedFrame> told = b.received(plain);
  ASSERT_FALSE(told.empty());
  // The change is the linked server's own: the channel's operators and the target read
  // it from "Server", naming the linked server once.
  const std::vector<DecodedFrame> operators = b.received(watcher);
  ASSERT_FALSE(operators.empty());
  EXPECT_EQ(operators.front(),
            (DecodedFrame{403, "#Room Server hub gave plain permission to speak on this channel."}));
  EXPECT_TRUE(told.front().payload.starts_with("#Room Server hub gave you permission to speak"))
      << told.front().payload;
}

TEST_F(LinkedChannelCommandsTest, ADataPortChangesOnlyTheEntryOfThisLink) {
  // ivy sits behind link 8 on server 23, so a command over link 7 must not reach her entry. The
  // local copy keeps her original port for the comparison at the end.
  NetworkUserView elsewhere = remote_entry("ivy", static_cast<std::int64_t>(kLink) + 1, kPeer + 1);
  directory->users.add(elsewhere);
  struct Case {
    std::string payload;
    std::uint16_t leo_port;
    std::string line; // the one line written, without its end; empty: none
  };
  // All rows report Executed, so the stored port and the written line tell them apart. 70000 does
  // not fit the 16 bits of a port and counts as a payload fault, like the missing number; bytes
  // that are not valid UTF-8 are named as an encoding fault.
  const Case cases[] = {
      {"leo 6699", 6699, ""},
      {"ivy 7000", 6699, ""}, // known under another link only
      {"leo", 6699, "KESTRUM_DATA_PORT_CHANGE_DEGRADED link-payload"},
      {"leo 70000", 6699, "KESTRUM_DATA_PORT_CHANGE_DEGRADED link-payload"},
      {"\xff\xfe 80", 6699, "KESTRUM_DATA_PORT_CHANGE_DEGRADED link-encoding"},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so a line written by one row cannot show up in the next.
    testing::CapturedLines captured;
    EXPECT_EQ(run(703, c.payload), O::Executed) << c.payload;
    EXPECT_EQ(directory->users.entries["leo"].front().data_port, c.leo_port) << c.payload;
    EXPECT_EQ(captured.lines, c.line.empty() ? std::vector<std::string>{}
                                             : std::vector<std::string>{c.line + "\n"})
        << c.payload;
  }
  EXPECT_EQ(directory->users.entries["ivy"].front().data_port, elsewhere.data_port);
}

TEST_F(LinkedChannelCommandsTest, ALinkedOperatorsCloakIsShownToThePlainMembersHere) {
  b.runtime.channel_memberships = b.channels;
  struct Case {
    std::string payload;
    O outcome;
    std::vector<DecodedFrame> plain_sees;
  };
  // Going into cloak looks like a departure to a plain member (407) and coming out like an arrival
  // (406); repeating a state shows nothing. A missing figure gives NotExecuted, while undecodable
  // text gives Dropped.
  const Case cases[] = {
      {"alice 1", O::Executed, {{407, "#Room alice 0 0"}}},
      {"alice 1", O::Executed, {}}, // already cloaked
      {"alice", O::NotExecuted, {}},
      {"alice \xff", O::Dropped, {}},
      {"leo 1", O::Executed, {}}, // below Moderator: ignored
      {"mallory 1", O::Dropped, {}},
      {"alice 0", O::Executed, {{406, "#Room alice 0 0"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(652, c.payload), c.outcome) << c.payload;
    EXPECT_EQ(b.received(plain), c.plain_sees) << c.payload;
    (void)b.received(other);
  }
  // alice ends uncloaked because of the last row, leo because his request was never applied.
  EXPECT_FALSE(directory->users.entries["alice"].front().cloaked);
  EXPECT_FALSE(directory->users.entries["leo"].front().cloaked);
  EXPECT_TRUE(links->flooded.empty()) << "a relayed cloak goes no further";
  EXPECT_TRUE(links->back.empty());
}

TEST_F(LinkedChannelCommandsTest, ALinkedServersChannelTextIsShownOnlyWhenFlooded) {
  // The addressed route also reports Answered, so the empty outbox is what shows that the text was
  // held back.
  EXPECT_EQ(run(8028, "#Room \"maintenance at noon\"", kLinkRouteAddressed), O::Answered);
  EXPECT_TRUE(b.received(plain).empty());
  EXPECT_EQ(run(8028, "#Room \"maintenance at noon\""), O::Answered);
  for (const SessionHandle& member : {plain, other}) {
    const std::vector<DecodedFrame> heard = b.received(member);
    ASSERT_EQ(heard.size(), 1U);
    EXPECT_EQ(heard[0].type, 403);
    EXPECT_NE(heard[0].payload.find("maintenance at noon"), std::string::npos) << heard[0].payload;
  }
  EXPECT_EQ(run(8028, "#Room"), O::Dropped);
  EXPECT_EQ(run(8028, "#Nowhere text"), O::Answered) << "no members, nothing shown";
}

TEST_F(LinkedChannelCommandsTest, ATimedNoteIsKeptOnlyForAKnownNickAndOnlyAddressed) {
  b.runtime.invitation_memo = std::make_shared<TimedNickMemo>();
  // Taken once before the notes are made and used for every recall, so the test does not depend on
  // how long it runs.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_EQ(run(8002, "plain \"see you\"", kLinkRouteBroadcast), O::Answered);
  EXPECT_EQ(b.runtime.invitation_memo->recall("plain", now), std::nullopt);
  // The quotes are stripped before the note is kept, and an unquoted word is kept as it is. Both a
  // local nick and one behind the link count as known.
  EXPECT_EQ(run(8002, "plain \"see you\"", kLinkRouteAddressed), O::Answered);
  EXPECT_EQ(run(8002, "leo later", kLinkRouteAddressed), O::Answered);
  EXPECT_EQ(run(8002, "ghost boo", kLinkRouteAddressed), O::Answered);
  EXPECT_EQ(run(8002, "lonely", kLinkRouteAddressed), O::Dropped);
  EXPECT_EQ(b.runtime.invitation_memo->recall("plain", now), std::optional<std::string>("see you"));
  EXPECT_EQ(b.runtime.invitation_memo->recall("leo", now), std::optional<std::string>("later"));
  EXPECT_EQ(b.runtime.invitation_memo->recall("ghost", now), std::nullopt);
}

TEST(ParseI64Or, WholeTextsOnly) {
  struct Case {
    std::string_view text;
    std::int64_t value;
  };
  // The fallback of 42 equals none of the valid values, so a wrong parse cannot pass by chance.
  // One sign is allowed, but it needs digits after it, and trailing or leading letters spoil the
  // whole text. The 20-digit number overflows 64 bits and gives the fallback rather than a clamped
  // value.
  const Case cases[] = {{"5", 5},   {"+7", 7},  {"-9", -9}, {"", 42}, {"-", 42}, {"+", 42},
                        {"x", 42},  {"1x", 42}, {"+-1", 42}, {"99999999999999999999", 42}};
  for (const Case& c : cases) {
    EXPECT_EQ(parse_i64_or(c.text, 42), c.value) << c.text;
  }
}

} // namespace
} // namespace kestrum::linked_channel_commands_test
