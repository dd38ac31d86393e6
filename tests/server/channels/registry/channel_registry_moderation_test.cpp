/*
 * Drives the registry calls that moderate channels: operator edits, evictions, removal of empty
 * channels, bans, single field changes and the reads that go with them. State is set up through
 * the registry and mostly read back with channel_snapshot, whose result wraps an optional, so one
 * dereference reaches the optional and a second the snapshot. Evictions and text notices return
 * their notifications, and the test has to pass these to deliver_channel_notification_batch before
 * it looks at h.received. Names are often given in another letter case than at creation, to check
 * that lookups fold case.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/registry/channel_registry.hpp"
#include "server/channels/registry/channel_registry_fixture.hpp"

namespace kestrum::testing {
namespace {

TEST(ChannelOperatorEdit, OutcomesFollowTheActorTheChannelAndEachTarget) {
  using O = OperatorEditOutcome;
  // One edit with what it should lead to. The outcomes stand in the order of the targets, and
  // live_after is the operator list the channel holds once the edit is done.
  struct EditCase {
    std::string name;
    std::uint64_t actor_level;
    std::string channel;
    std::vector<OperatorEditTarget> targets;
    bool remove;
    std::vector<O> outcomes;
    std::vector<std::string> live_after;
  };
  // A refused edit is still a successful call: the refusal is reported per target, so every row
  // expects a value. In the mixed row amy is new and Applied, "BOB" matches the listed "Bob" and
  // is AlreadyListed, "bad name!" is an InvalidName, and zed, whose last flag is set, is
  // Unchangeable. One bad target does not stop the others, so the list ends as Bob, amy.
  const std::vector<EditCase> cases = {
      {"absent channel", 3, "#none", {{"amy"}}, false, {O::NoSuchChannel}, {"Bob"}},
      {"a User may not edit", 1, "#dyn", {{"amy"}}, false, {O::PermissionDenied}, {"Bob"}},
      {"add, repeat, invalid, marked",
       2,
       "#dyn",
       {{"amy"}, {"BOB"}, {"bad name!"}, {"zed", false, true}},
       false,
       {O::Applied, O::AlreadyListed, O::InvalidName, O::Unchangeable},
       {"Bob", "amy"}},
      {"remove absent and marked",
       2,
       "#dyn",
       {{"ann"}, {"BOB", false, true}},
       true,
       {O::NotListed, O::Unchangeable},
       {"Bob"}},
      {"remove", 2, "#dyn", {{"bob"}}, true, {O::Applied}, {}},
      {"a channel of Moderators has no operators",
       3,
       "#mods",
       {{"amy"}},
       false,
       {O::NotApplicable},
       {"Old"}},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each row, so that every edit starts from the lists "Bob" and "Old"
    // whatever the row before it changed.
    ChannelRegistryHarness h;
    ChannelTerminal& owner = h.terminal("owner", TerminalSpec{.level = 3});
    h.joined(owner, "#dyn");
    h.joined(owner, "#mods");
    ASSERT_TRUE(h.registry->edit_operators(3, "#dyn", std::vector<OperatorEditTarget>{{"Bob"}},
                                           false, false));
    ASSERT_TRUE(h.registry->edit_operators(3, "#mods", std::vector<OperatorEditTarget>{{"Old"}},
                                           false, false));
    // Has to follow the edit that adds "Old": once the channel's minimum level is 2, adding an
    // operator is answered with NotApplicable and the list could no longer be filled this way.
    ASSERT_TRUE(h.registry->set_min_level("#mods", 2));
    auto edit = h.registry->edit_operators(c.actor_level, c.channel, c.targets, c.remove, false);
    ASSERT_TRUE(edit.has_value());
    EXPECT_EQ(edit->outcomes, c.outcomes);
    // "#none" has no snapshot to read, so that row checks instead that #dyn was left alone.
    const std::string looked_at = c.channel == "#none" ? "#dyn" : c.channel;
    EXPECT_EQ((*h.registry->channel_snapshot(looked_at))->operators, c.live_after);
  }
}

TEST(ChannelOperatorEdit, RemovingOnAChannelWithoutOperatorsEmptiesTheList) {
  ChannelRegistryHarness h;
  ChannelTerminal& owner = h.terminal("owner", TerminalSpec{.level = 3});
  h.joined(owner, "#mods");
  ASSERT_TRUE(h.registry->edit_operators(3, "#mods", std::vector<OperatorEditTarget>{{"Old"}},
                                         false, false));
  ASSERT_TRUE(h.registry->set_min_level("#mods", 2));
  // The target "x" is not on the list at all. The outcome is NotApplicable, yet "Old" is gone from
  // both the returned and the live list, whereas adding to such a channel leaves the list as it
  // was.
  auto edit =
      h.registry->edit_operators(3, "#mods", std::vector<OperatorEditTarget>{{"x"}}, true, false);
  ASSERT_TRUE(edit.has_value());
  EXPECT_EQ(edit->outcomes, std::vector<OperatorEditOutcome>{OperatorEditOutcome::NotApplicable});
  EXPECT_TRUE(edit->operators.empty());
  EXPECT_TRUE((*h.registry->channel_snapshot("#mods"))->operators.empty());
}

TEST(ChannelOperatorEdit, ARegisteredChannelChangesOnlyThroughItsStoredDefinition) {
  ChannelRegistryHarness h;
  ASSERT_TRUE(
      h.registry->apply_registered_channels(*registered_set({registered_definition("#reg")}, 1)));
  auto edit =
      h.registry->edit_operators(2, "#reg", std::vector<OperatorEditTarget>{{"amy"}}, false, false);
  ASSERT_TRUE(edit.has_value());
  // For a registered channel the edit only works out the new list: the result says changed and
  // holds "amy", while the live channel still has no operators. A caller cannot take changed to
  // mean that the live list has moved.
  EXPECT_TRUE(edit->changed);
  EXPECT_TRUE(edit->registered);
  EXPECT_EQ(edit->operators, std::vector<std::string>{"amy"});
  EXPECT_TRUE((*h.registry->channel_snapshot("#reg"))->operators.empty());
}

TEST(ChannelEviction, EveryTerminalLeavesAndTheOthersHearEachDeparture) {
  ChannelRegistryHarness h;
  ChannelTerminal& a = h.terminal("A");
  ChannelTerminal& b = h.terminal("B");
  ChannelTerminal& c = h.terminal("C");
  for (ChannelTerminal* t : {&a, &b, &c}) {
    h.joined(*t, "#Room");
  }
  // Empties what the joins left for each terminal, so that the frames compared below come from the
  // eviction alone.
  for (ChannelTerminal* t : {&a, &b, &c}) {
    (void)h.received(*t);
  }
  auto eviction = h.registry->clear_or_drop_channel("#room", false);
  ASSERT_TRUE(eviction.has_value());
  EXPECT_FALSE(eviction->stopped);
  EXPECT_EQ(eviction->channel_name, "#Room");
  EXPECT_EQ(eviction->departed_nicks, (std::vector<std::string>{"A", "B", "C"}));
  (void)h.registry->deliver_channel_notification_batch(std::move(eviction->notifications));
  // Members go one by one in join order, and a departure is told to those still inside. A leaves
  // first and gets just its own 401; B hears A go and then gets its 401; C hears A and B go first.
  EXPECT_EQ(h.received(a), (std::vector<DecodedFrame>{{401, "#Room"}}));
  EXPECT_EQ(h.received(b), (std::vector<DecodedFrame>{{407, "#Room A 0 0"}, {401, "#Room"}}));
  EXPECT_EQ(h.received(c), (std::vector<DecodedFrame>{
                               {407, "#Room A 0 0"}, {407, "#Room B 0 0"}, {401, "#Room"}}));
  // Cleared, the channel stays until it is tidied; nobody is in it any more.
  EXPECT_TRUE(h.registry->channel_snapshot("#room")->has_value());
  EXPECT_TRUE(h.registry->channels_of_session(a.member.handle)->empty());
  // 255 answers a removal that took place; the tests below get 0 where the channel stays or was
  // not there.
  EXPECT_EQ(h.registry->remove_channel_if_empty("#room"), 255);
  EXPECT_FALSE(h.registry->channel_snapshot("#room")->has_value());
}

TEST(ChannelEviction, ADropRemovesTheChannelAndRegisteredChannelsOutliveAClear) {
  ChannelRegistryHarness h;
  ChannelTerminal& a = h.terminal("A");
  ASSERT_TRUE(
      h.registry->apply_registered_channels(*registered_set({registered_definition("#reg")}, 1)));
  h.joined(a, "#dyn");
  h.joined(a, "#reg");
  // With the flag set, the channel goes at once although a is still in it; no call to
  // remove_channel_if_empty is needed.
  ASSERT_TRUE(h.registry->clear_or_drop_channel("#dyn", true).has_value());
  EXPECT_FALSE(h.registry->channel_snapshot("#dyn")->has_value());
  ASSERT_TRUE(h.registry->clear_or_drop_channel("#reg", false).has_value());
  // The clear has left #reg without members, but a registered channel is kept even when empty.
  EXPECT_EQ(h.registry->remove_channel_if_empty("#reg"), 0);
  EXPECT_TRUE(h.registry->channel_snapshot("#reg")->has_value());
  EXPECT_EQ(h.registry->clear_or_drop_channel("#gone", true).error(), ChannelError::InvalidChannel);
}

TEST(ChannelEviction, RemovalWaitsForAnEmptyChannel) {
  ChannelRegistryHarness h;
  ChannelTerminal& a = h.terminal("A");
  h.joined(a, "#busy");
  // An occupied channel, an unknown name and an empty name all give 0, so the result alone does
  // not tell these cases apart.
  EXPECT_EQ(h.registry->remove_channel_if_empty("#busy"), 0);
  EXPECT_EQ(h.registry->remove_channel_if_empty("#none"), 0);
  EXPECT_EQ(h.registry->remove_channel_if_empty(""), 0);
}

TEST(ChannelStoredBans, RegisteredChannelsTakeTheStoredListAndBarTheirUsers) {
  ChannelRegistryHarness h;
  ASSERT_TRUE(h.registry->apply_registered_channels(
      *registered_set({registered_definition("#Reg"), registered_definition("#other")}, 1)));
  ChannelTerminal& owner = h.terminal("owner");
  h.joined(owner, "#dyn");
  // Both lists are seeded to show what the stored map replaces. #other is registered and missing
  // from the map, so its ban must disappear; #dyn is not registered, so its ban must survive.
  ASSERT_TRUE(h.registry->replace_bans("#dyn", {"keep!*"}));
  ASSERT_TRUE(h.registry->replace_bans("#other", {"dropped!*"}));
  h.registry->apply_stored_bans(ChannelBanMap{{"#reg", {"troll!*"}}});
  EXPECT_EQ((*h.registry->channel_snapshot("#reg"))->bans, std::vector<std::string>{"troll!*"});
  EXPECT_TRUE((*h.registry->channel_snapshot("#other"))->bans.empty());
  EXPECT_EQ((*h.registry->channel_snapshot("#dyn"))->bans, std::vector<std::string>{"keep!*"});

  // Both nicks fit "troll!*" when case is ignored. The plain terminal is kept out, while the level
  // 3 terminal gets in despite the ban.
  ChannelTerminal& troll = h.terminal("Troll");
  ChannelTerminal& admin = h.terminal("troll", TerminalSpec{.level = 3});
  auto refused = h.join(troll, "#reg");
  // Accepts both ways a join can fail to admit: an error, or a result whose member_changed is
  // false.
  EXPECT_FALSE(refused && refused->member_changed);
  auto admitted = h.join(admin, "#reg");
  ASSERT_TRUE(admitted.has_value());
  EXPECT_TRUE(admitted->member_changed);
}

TEST(ChannelFieldChanges, LevelLimitAndListsAreOverwrittenForExistingChannelsOnly) {
  ChannelRegistryHarness h;
  ChannelTerminal& owner = h.terminal("owner");
  h.joined(owner, "#Dyn");
  // On success these calls return the channel's stored spelling, here "#Dyn" for a request that
  // said "#dyn".
  EXPECT_EQ(*h.registry->set_min_level("#dyn", 3), "#Dyn");
  EXPECT_EQ(*h.registry->set_member_limit("#dyn", 7), "#Dyn");
  EXPECT_EQ(*h.registry->replace_voices("#dyn", {"v"}), "#Dyn");
  const ChannelSnapshot live = **h.registry->channel_snapshot("#dyn");
  EXPECT_EQ(live.min_level, 3U);
  EXPECT_EQ(live.member_limit, 7U);
  EXPECT_EQ(live.voices, std::vector<std::string>{"v"});
  // Two different failures: a well-formed name without a channel gives a value holding no name,
  // while a malformed name is the error InvalidChannel.
  EXPECT_FALSE(h.registry->set_min_level("#none", 3)->has_value());
  EXPECT_EQ(h.registry->set_member_limit("bad\nname", 3).error(), ChannelError::InvalidChannel);

  auto notices = h.registry->member_text_notices("#dyn", "hello");
  ASSERT_TRUE(notices.has_value());
  (void)h.registry->deliver_channel_notification_batch(std::move(*notices));
  // Looks at the last frame only, since frames from before the notice are not drained in this
  // test.
  EXPECT_EQ(h.received(owner).back(), (DecodedFrame{403, "#Dyn Server hello"}));
}

TEST(ChannelModerationReads, OperatorAccessAndRegisteredVoiceLists) {
  ChannelRegistryHarness h;
  ASSERT_TRUE(h.registry->apply_registered_channels(
      *registered_set({registered_definition("#Second"), registered_definition("#First")}, 1)));
  ChannelTerminal& amy = h.terminal("Amy");
  h.joined(amy, "#first");
  h.joined(amy, "#dyn");
  ASSERT_TRUE(h.registry->apply_channel_modes("#first", ChannelModes::kModerated, true));
  ASSERT_TRUE(h.registry->replace_voices("#first", {"AMY"}));
  ASSERT_TRUE(h.registry->replace_voices("#second", {"bob"}));
  // Gives #dyn a voice list too, so that its absence from the result below is due to its being
  // dynamic and not to an empty list.
  ASSERT_TRUE(h.registry->replace_voices("#dyn", {"carl"}));

  EXPECT_EQ(*h.registry->operator_access("#FIRST", "amy", 1),
            (std::optional<OperatorAccess>{{"#First", true, true, false, true}}));
  // No terminal called "stranger" exists, yet there is an answer, so the nick need not be a
  // member. Against amy's result the second flag turns false and the third, asked for at level 2
  // rather than 1, turns true.
  EXPECT_EQ(*h.registry->operator_access("#first", "stranger", 2),
            (std::optional<OperatorAccess>{{"#First", true, false, true, true}}));
  // An unknown channel yields an empty optional rather than an error.
  EXPECT_EQ(*h.registry->operator_access("#none", "amy", 1), std::optional<OperatorAccess>{});

  // Locally defined channels among the keys, in creation order; dynamic ones never.
  EXPECT_EQ(h.registry->registered_voice_lists({"#first", "#second", "#dyn"}),
            (std::vector<ChannelVoiceListCopy>{{"#Second", {"bob"}}, {"#First", {"AMY"}}}));
  EXPECT_TRUE(h.registry->registered_voice_lists({}).empty());
}

} // namespace
} // namespace kestrum::testing
