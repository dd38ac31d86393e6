/*
 * Follows users of linked servers as they enter and leave channels one by one. Recording and
 * telling are separate: set_linked_presence stores an entry and reports what it meant for the
 * user, while linked_membership_notices builds the frames that deliver_linked then hands out to
 * local members. An entry consists of nick, link and terminal, and a user counts as present as
 * long as one entry or a local session with that nick remains. Channel definitions from links,
 * guild members and relocated users are checked on the same registry.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/registry/channel_registry.hpp"
#include "server/channels/registry/channel_registry_fixture.hpp"
#include "server/support/remote_entry.hpp"

namespace kestrum::testing {
namespace {

using LinkedOutcome = LinkedPresenceOutcome;

// The fixed values come back in the frames: 7 files and link type 3 as "7 3", and the alias in
// "Server far". The notice is all the builder gets about the user, so level and cloaking have to
// be given here.
LinkedMembershipNotice linked_notice_of(std::string nick, std::string channel, bool joining,
                                        std::uint64_t level = 1, bool cloaked = false) {
  return LinkedMembershipNotice{.nick = std::move(nick),
                                .shared_files = 7,
                                .link_type = 3,
                                .level = level,
                                .cloaked = cloaked,
                                .channel = std::move(channel),
                                .joining = joining,
                                .operator_notice = false,
                                .server_alias = "far"};
}

// Building notices sends nothing; the frames reach the terminals with this call. Its result is
// dropped because the tests judge by what the terminals receive.
void deliver_linked(ChannelRegistryHarness& h, std::vector<ChannelNotification> notices) {
  (void)h.registry->deliver_channel_notification_batch(ChannelNotificationBatch{std::move(notices)});
}

// 4 files and link speed 2 show up as "4 2" in the departure frames.
NetworkUserView linked_user_view(std::string nick, std::int64_t link_id, std::int32_t slot) {
  NetworkUserView view = remote_entry(std::move(nick), link_id, slot);
  view.shared_files = 4;
  view.link_speed = 2;
  return view;
}

// "#Def" as the definitions below leave it.
ChannelSnapshot linked_settings_of(std::uint64_t min_level, std::uint64_t modes, std::uint16_t limit) {
  // Fields not set here keep their defaults and are compared too, so an unexpected change
  // elsewhere in the snapshot fails the test.
  ChannelSnapshot snapshot;
  snapshot.min_level = min_level;
  snapshot.name = "#Def";
  snapshot.topic = "their topic";
  snapshot.modes = modes;
  snapshot.member_limit = limit;
  return snapshot;
}

// Mia sits in #mixed locally, so a linked user with the same nick is not a new one there.
TEST(ChannelLinkedMembers, PresenceOutcomesFollowTheNickAcrossTerminalsAndLocalMembers) {
  ChannelRegistryHarness h;
  ChannelTerminal& local = h.terminal("Mia");
  h.joined(local, "#mixed");
  auto& r = *h.registry;

  // The steps run in order on one registry, and each builds on what the earlier ones left behind.
  struct Step {
    const char* what;
    std::string_view channel;
    std::string_view nick;
    std::int64_t link;
    std::int32_t terminal;
    bool joining;
    LinkedOutcome expected;
  };
  // Changed means the user came or went as a whole; StillPresent means an entry was added or
  // removed while the user remained through another. When terminal 1 of Ann leaves #remote,
  // terminal 2 keeps her there.
  const Step steps[] = {
      {"join creates the channel", "#Remote", "Ann", 10, 1, true, LinkedOutcome::Changed},
      {"same entry in another case", "#remote", "ANN", 10, 1, true, LinkedOutcome::Unchanged},
      {"second terminal", "#remote", "ann", 10, 2, true, LinkedOutcome::StillPresent},
      {"first terminal leaves", "#remote", "Ann", 10, 1, false, LinkedOutcome::StillPresent},
      {"unknown entry leaves", "#remote", "Ann", 11, 2, false, LinkedOutcome::Unchanged},
      {"leaving an absent channel", "#none", "Ann", 10, 2, false, LinkedOutcome::Unchanged},
      {"a local member's nick joins", "#mixed", "mia", 10, 1, true, LinkedOutcome::StillPresent},
      {"and leaves", "#mixed", "MIA", 10, 1, false, LinkedOutcome::StillPresent},
  };
  for (const Step& step : steps) {
    const std::uint64_t revision = r.current_revision();
    EXPECT_EQ(r.set_linked_presence(step.channel, step.nick, step.link, step.terminal, step.joining),
              step.expected)
        << step.what;
    // Both sides are truth values: the revision stands still exactly when the outcome is
    // Unchanged. StillPresent moves it, because the stored entries differ.
    EXPECT_EQ(r.current_revision() == revision, step.expected == LinkedOutcome::Unchanged) << step.what;
  }
  // The remaining entry is spelled as it was when terminal 2 joined, while the channel keeps the
  // name of its first join.
  EXPECT_EQ(r.linked_member_list("#remote"), (std::vector<LinkedChannelMember>{{"ann", 10, 2}}));
  EXPECT_EQ(r.channel_snapshot("#remote").value()->name, "#Remote");

  // The last entry leaving an unregistered channel without local members removes it; a
  // registered channel stays.
  EXPECT_EQ(r.set_linked_presence("#remote", "ann", 10, 2, false), LinkedOutcome::Changed);
  EXPECT_EQ(r.channel_snapshot("#remote").value(), std::nullopt);
  ASSERT_TRUE(r.apply_registered_channels(*registered_set({registered_definition("#kept")}, 1)));
  EXPECT_EQ(r.set_linked_presence("#kept", "ann", 10, 2, true), LinkedOutcome::Changed);
  EXPECT_EQ(r.set_linked_presence("#kept", "ann", 10, 2, false), LinkedOutcome::Changed);
  EXPECT_NE(r.channel_snapshot("#kept").value(), std::nullopt);

  // An empty name, a line break and a name over 32 characters. The error is Encoding here, whereas
  // a local join with such names gives InvalidChannel.
  for (std::string_view bad : {std::string_view(""), std::string_view("a\nb"),
                               std::string_view("#123456789012345678901234567890123")}) {
    EXPECT_EQ(r.set_linked_presence(bad, "ann", 10, 1, true), std::unexpected(ChannelError::Encoding));
  }
}

// Three viewers stand for three sets of rights: a plain user, a Moderator by level, and a user
// with operator rights from the channel's list.
TEST(ChannelLinkedMembers, NoticesShowTheRemoteUserAsEachMemberMaySeeIt) {
  ChannelRegistryHarness h;
  ChannelTerminal& user = h.terminal("user");
  ChannelTerminal& moderator = h.terminal("mod", TerminalSpec{.level = 2});
  ChannelTerminal& listed_op = h.terminal("op");
  for (ChannelTerminal* terminal : {&user, &moderator, &listed_op}) {
    h.joined(*terminal, "#room");
  }
  // Boss has no local terminal. The list holds nicks, so it also applies to a user who arrives
  // through a link.
  ASSERT_TRUE(h.registry
                  ->edit_operators(3, "#room",
                                   std::vector<OperatorEditTarget>{{.name = "op"}, {.name = "Boss"}},
                                   false, true)
                  .has_value());
  // Discards the join frames and whatever the edit itself sent to the members.
  for (ChannelTerminal* terminal : {&user, &moderator, &listed_op}) {
    (void)h.received(*terminal);
  }

  // ann is not recorded as a member in this test; the notices follow from the values passed in and
  // the local members of #room.
  deliver_linked(h, h.registry->linked_membership_notices(linked_notice_of("ann", "#room", true)).value());
  for (ChannelTerminal* terminal : {&user, &moderator, &listed_op}) {
    EXPECT_EQ(h.received(*terminal), (std::vector<DecodedFrame>{{406, "#room ann 7 3"}}));
  }

  // A cloaked operator joins: Moderators see the line, members with operator rights get
  // the operator notice (the listed operator below level 2 that alone).
  const DecodedFrame notice{403, "#room Server far set Boss as operator on channel #room."};
  // Boss comes in at level 1, so the operator notice rests on the list edited above and not on the
  // level.
  deliver_linked(h, h.registry->linked_membership_notices(linked_notice_of("Boss", "#room", true, 1, true))
                        .value());
  EXPECT_TRUE(h.received(user).empty());
  // The join line comes before the notice, as it does for a local operator.
  EXPECT_EQ(h.received(moderator), (std::vector<DecodedFrame>{{406, "#room Boss 7 3"}, notice}));
  EXPECT_EQ(h.received(listed_op), (std::vector<DecodedFrame>{notice}));

  deliver_linked(h, h.registry->linked_membership_notices(linked_notice_of("ann", "#room", false)).value());
  // A departure is the same line under 407. This is the user's first frame since ann's join, as
  // nothing about Boss was shown.
  EXPECT_EQ(h.received(user), (std::vector<DecodedFrame>{{407, "#room ann 7 3"}}));

  // A channel that does not exist gives an empty list, since there is nobody to tell. A malformed
  // name is an error.
  EXPECT_TRUE(h.registry->linked_membership_notices(linked_notice_of("ann", "#none", true))->empty());
  EXPECT_EQ(h.registry->linked_membership_notices(linked_notice_of("ann", "a\rb", true)),
            std::unexpected(ChannelError::Encoding));
}

// A linked user has already joined elsewhere, so a name one member cannot read does not stop the
// notices. A local join is refused as a whole in the same situation.
TEST(ChannelLinkedMembers, AMemberWhoCannotReadTheNameIsSkippedAndTheOthersAreTold) {
  ChannelRegistryHarness h;
  ChannelTerminal& utf = h.terminal("utf");
  ChannelTerminal& legacy = h.terminal("legacy", TerminalSpec{.utf8 = false});
  h.joined(utf, "#room");
  h.joined(legacy, "#room");
  (void)h.received(utf);
  (void)h.received(legacy);

  // An emoji has no CP932 form.
  const std::string nick = "smile\xF0\x9F\x98\x80";
  auto notices = h.registry->linked_membership_notices(linked_notice_of(nick, "#room", true));
  // The call succeeds although one member is left out, so the result does not tell that someone
  // was skipped.
  ASSERT_TRUE(notices.has_value());
  deliver_linked(h, std::move(*notices));
  EXPECT_EQ(h.received(utf), (std::vector<DecodedFrame>{{406, "#room " + nick + " 7 3"}}));
  EXPECT_TRUE(h.received(legacy).empty());
}

TEST(ChannelLinkedMembers, AnAnonymousChannelShowsNumbersAndTakesThemBackOnLeaving) {
  ChannelRegistryHarness h;
  // Replaces the draw with a fixed one, so the number does not depend on chance.
  h.registry->set_anonymous_number_draw([] { return std::uint16_t{41}; });
  LinkedChannelDefinition definition{.name = "#masks",
                                     .topic = "t",
                                     .anonymous = LinkedChannelDefinition::Anonymity::On,
                                     .anonymous_label = "guest"};
  // The link's definition creates the channel, already anonymous, before anyone joins.
  ASSERT_EQ(h.registry->apply_linked_channel_definition(5, definition), true);
  ChannelTerminal& local = h.terminal("local");
  h.joined(local, "#masks");
  (void)h.received(local);

  // The entry is stored before the notice is built, the order in which a linked join is handled
  // throughout this test.
  ASSERT_EQ(h.registry->set_linked_presence("#masks", "ann", 5, 1, true), LinkedOutcome::Changed);
  deliver_linked(h, h.registry->linked_membership_notices(linked_notice_of("ann", "#masks", true)).value());
  const std::vector<DecodedFrame> joined = h.received(local);
  ASSERT_EQ(joined.size(), 1U);
  EXPECT_EQ(joined[0].type, 406);
  // The nick gives way to a numbered label, and the file count becomes 0 although the notice says
  // 7. The link type 3 stays.
  EXPECT_TRUE(joined[0].payload.ends_with("guest 0 3")) << joined[0].payload;
  // Cuts out the shown name: "#masks " is 7 characters and " 0 3" is 4, so the name starts at 7
  // and is 11 shorter than the payload.
  const std::string shown = joined[0].payload.substr(7, joined[0].payload.size() - 11);

  // The entry is removed before the departure notice is built, and the notice still has to carry
  // the number members saw at the join. A different name would leave the old one standing in their
  // lists.
  ASSERT_EQ(h.registry->set_linked_presence("#masks", "ann", 5, 1, false), LinkedOutcome::Changed);
  deliver_linked(h, h.registry->linked_membership_notices(linked_notice_of("ann", "#masks", false)).value());
  EXPECT_EQ(h.received(local), (std::vector<DecodedFrame>{{407, "#masks " + shown + " 0 3"}}));
  // No number is made up for a departure of a user who never had one.
  deliver_linked(h, h.registry->linked_membership_notices(linked_notice_of("bob", "#masks", false)).value());
  // bob was never recorded, so the line names him by his nick; the file count is still hidden.
  EXPECT_EQ(h.received(local), (std::vector<DecodedFrame>{{407, "#masks bob 0 3"}}));
}

TEST(ChannelLinkedMembers, DepartingUsersLeaveEveryChannelAndTheRemainingMembersAreTold) {
  ChannelRegistryHarness h;
  ChannelTerminal& local = h.terminal("local");
  h.joined(local, "#b");
  h.joined(local, "#a");
  (void)h.received(local);
  auto& r = *h.registry;
  // #a and #b have a local member, #alone has none, so losing Ann has a different effect on each.
  for (const char* channel : {"#a", "#b", "#alone"}) {
    ASSERT_EQ(r.set_linked_presence(channel, "Ann", 7, 3, true), LinkedOutcome::Changed);
  }
  ASSERT_EQ(r.set_linked_presence("#b", "ann", 8, 1, true), LinkedOutcome::StillPresent); // another link
  ASSERT_EQ(r.set_linked_presence("#a", "Cid", 7, 3, true), LinkedOutcome::Changed);

  const std::uint64_t revision = r.current_revision();
  // An empty list of users gives no notices and does not count as a change.
  EXPECT_TRUE(r.linked_departure_notices({}).empty());
  EXPECT_EQ(r.current_revision(), revision);

  // "ANN" has to meet the entries stored as Ann. Link and terminal must match too, which spares
  // Cid's entry and the one of link 8.
  const std::vector<NetworkUserView> gone{linked_user_view("ANN", 7, 3)};
  // Unlike linked_membership_notices, this call removes the entries as well as building the
  // notices.
  deliver_linked(h, r.linked_departure_notices(gone));
  // Gone from #a and #alone (removed, so nobody is told there); still in #b through link 8.
  EXPECT_EQ(h.received(local), (std::vector<DecodedFrame>{{407, "#a ANN 4 2"}}));
  EXPECT_EQ(r.channel_snapshot("#alone").value(), std::nullopt);
  EXPECT_EQ(r.linked_member_list("#b"), (std::vector<LinkedChannelMember>{{"ann", 8, 1}}));
  EXPECT_EQ(r.linked_member_list("#a"), (std::vector<LinkedChannelMember>{{"Cid", 7, 3}}));
  // Leaving three channels is a single step of the revision.
  EXPECT_EQ(r.current_revision(), revision + 1);

  // Through the membership port, the notices are delivered.
  r.depart_linked_users(std::vector<NetworkUserView>{linked_user_view("cid", 7, 3)});
  EXPECT_EQ(h.received(local), (std::vector<DecodedFrame>{{407, "#a cid 4 2"}}));
}

// The return value says whether anything about the channel changed, and the revision is checked
// against it.
TEST(ChannelLinkedMembers, ALinkedDefinitionCreatesOrUpdatesAChannel) {
  ChannelRegistryHarness h;
  auto& r = *h.registry;
  // member_limit is left out, and the channel gets 100. apply_settings is not given either: a
  // channel that does not exist yet takes the settings without it.
  LinkedChannelDefinition definition{.name = "#Def", .topic = "their topic", .min_level = 2, .modes = 8};
  EXPECT_EQ(r.apply_linked_channel_definition(4, definition), true);
  EXPECT_EQ(r.channel_snapshot("#def").value(), linked_settings_of(2, 8, 100));
  EXPECT_EQ(r.is_defined_by_link(4, "#def"), true);

  // Without apply_settings nothing is taken, the anonymity neither.
  const std::uint64_t revision = r.current_revision();
  definition.min_level = 0;
  definition.modes = 4;
  definition.member_limit = 9;
  definition.anonymous = LinkedChannelDefinition::Anonymity::On;
  definition.anonymous_label = "y";
  EXPECT_EQ(r.apply_linked_channel_definition(4, definition), false);
  EXPECT_EQ(r.channel_snapshot("#def").value(), linked_settings_of(2, 8, 100));
  EXPECT_EQ(r.current_revision(), revision);
  definition.anonymous = LinkedChannelDefinition::Anonymity::Keep;
  definition.apply_settings = true;
  // Link 9 may change a channel that link 4 defined; apply_settings decides, not which link came
  // first.
  EXPECT_EQ(r.apply_linked_channel_definition(9, definition), true);
  EXPECT_EQ(r.channel_snapshot("#def").value(), linked_settings_of(0, 4, 9));
  EXPECT_EQ(r.current_revision(), revision + 1);
  // A registration is taken either way, and kept by a definition without one.
  definition.apply_settings = false;
  // Registration is added to the modes in place: 4 with kRegistered, which is 1, makes 5. The
  // other settings are not touched.
  definition.modes = ChannelModes::kRegistered;
  EXPECT_EQ(r.apply_linked_channel_definition(9, definition), true);
  EXPECT_EQ(r.channel_snapshot("#def").value()->modes, 5U);
  definition.apply_settings = true;
  definition.modes = 4;
  // The definition asks for 4 and registration is kept, so the result is 5 again. Nothing differs,
  // hence false.
  EXPECT_EQ(r.apply_linked_channel_definition(9, definition), false);
  EXPECT_EQ(r.channel_snapshot("#def").value()->modes, 5U);

  // A locally defined channel keeps REGISTERED and takes the peer's anonymity, which
  // numbers its members.
  ASSERT_TRUE(r.apply_registered_channels(*registered_set({registered_definition("#home")}, 1)));
  ChannelTerminal& local = h.terminal("local");
  h.joined(local, "#home");
  (void)h.received(local);
  LinkedChannelDefinition over{.name = "#HOME", .min_level = 1, .modes = 2, .anonymous = LinkedChannelDefinition::Anonymity::On,
                               .anonymous_label = "x", .apply_settings = true};
  EXPECT_EQ(r.apply_linked_channel_definition(4, over), true);
  // 2 from the peer plus the kept registration, 1, makes 3.
  EXPECT_EQ(r.channel_snapshot("#home").value()->modes, 3U);
  ASSERT_EQ(r.set_linked_presence("#home", "ann", 4, 1, true), LinkedOutcome::Changed);
  deliver_linked(h, r.linked_membership_notices(linked_notice_of("ann", "#home", true)).value());
  const std::vector<DecodedFrame> joined = h.received(local);
  ASSERT_EQ(joined.size(), 1U);
  // No fixed draw is set in this test, so the number between the brackets is left open and only
  // the parts around it are compared.
  EXPECT_TRUE(joined[0].payload.starts_with("#home [") && joined[0].payload.ends_with("]x 0 3"))
      << joined[0].payload;

  EXPECT_EQ(r.apply_linked_channel_definition(4, LinkedChannelDefinition{.name = "a\nb"}),
            std::unexpected(ChannelError::Encoding));
}

// set_guild_member returns the channel's name when the entry changed and nullopt when it did not.
// A malformed name is an error.
TEST(ChannelLinkedMembers, GuildMembersStayOutOfPrivateChannels) {
  ChannelRegistryHarness h;
  auto& r = *h.registry;
  ASSERT_EQ(r.apply_linked_channel_definition(1, {.name = "#open"}), true);
  ASSERT_EQ(r.apply_linked_channel_definition(1, {.name = "#also"}), true);
  ASSERT_EQ(r.apply_linked_channel_definition(1, {.name = "#hidden", .modes = ChannelModes::kPrivate}), true);

  // The name comes back in the channel's own spelling, #open for "#OPEN".
  EXPECT_EQ(r.set_guild_member("Gil", "peer", "#OPEN", true), "#open");
  EXPECT_EQ(r.set_guild_member("gil", "peer", "#open", true), std::nullopt); // already there
  EXPECT_EQ(r.set_guild_member("gil", "other", "#open", true), "#open");    // another peer
  EXPECT_EQ(r.set_guild_member("gil", "peer", "#also", true), "#also");
  // A private channel gives the same answer as an absent one, so the caller cannot tell them
  // apart. Absent channels are not an error here.
  EXPECT_EQ(r.set_guild_member("gil", "peer", "#hidden", true), std::nullopt);
  EXPECT_EQ(r.set_guild_member("gil", "peer", "#none", true), std::nullopt);
  EXPECT_EQ(r.set_guild_member("gil", "peer", "a\rb", true), std::unexpected(ChannelError::Encoding));

  // Entries are kept by nick and peer. Leaving through "peer" does not touch the one held through
  // "other", which the next lines still find.
  EXPECT_EQ(r.set_guild_member("GIL", "peer", "#open", false), "#open");
  EXPECT_EQ(r.set_guild_member("GIL", "peer", "#also", false), "#also");
  EXPECT_EQ(r.channels_of_user("gil", "other"), (std::vector<std::string>{"#open"}));
  EXPECT_EQ(r.set_guild_member("gil", "other", "#open", false), "#open");
  // Leaving a second time finds no entry and reports no change.
  EXPECT_EQ(r.set_guild_member("gil", "other", "#open", false), std::nullopt);
}

// #both already holds the new entry beside the old one, while #old has only the old one. The move
// has to come out right in both.
TEST(ChannelLinkedMembers, ARelocatedUserKeepsItsChannels) {
  ChannelRegistryHarness h;
  auto& r = *h.registry;
  ASSERT_EQ(r.set_linked_presence("#both", "ann", 1, 1, true), LinkedOutcome::Changed);
  ASSERT_EQ(r.set_linked_presence("#both", "Ann", 2, 5, true), LinkedOutcome::StillPresent);
  ASSERT_EQ(r.set_linked_presence("#old", "ann", 1, 1, true), LinkedOutcome::Changed);
  ASSERT_EQ(r.set_linked_presence("#old", "bob", 1, 1, true), LinkedOutcome::Changed);

  const std::uint64_t revision = r.current_revision();
  // Moving an entry onto itself changes nothing and leaves the revision alone.
  r.relocate_linked_user("ANN", {"ann", 1, 1}, {"ann", 1, 1});
  EXPECT_EQ(r.current_revision(), revision);

  r.relocate_linked_user("ANN", {"ann", 1, 1}, {"ann", 2, 5});
  // The old entry is dropped and the existing one kept with its spelling, so the user is not
  // listed twice.
  EXPECT_EQ(r.linked_member_list("#both"), (std::vector<LinkedChannelMember>{{"Ann", 2, 5}}));
  // Here the entry takes the new link and terminal, and keeps its place before bob. bob has the
  // same link and terminal numbers but another nick, so he stays.
  EXPECT_EQ(r.linked_member_list("#old"),
            (std::vector<LinkedChannelMember>{{"ann", 2, 5}, {"bob", 1, 1}}));
  EXPECT_EQ(r.current_revision(), revision + 1);
}

} // namespace
} // namespace kestrum::testing
