/*
 * Sets up channels and members through a harness, then asks the registry questions about them and
 * compares the answers with exact values. The questions cover presence and rights, what may be
 * shown publicly, page-by-page listings and snapshots of a channel. Lookups vary the letter case
 * of names and try names that are absent or malformed. How a missing channel is reported differs
 * from query to query: some give an empty optional, some an empty list and some an error, and
 * callers depend on which. Joins come before the reads they affect, since a channel without a
 * stored definition exists only while somebody is in it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/registry/channel_registry.hpp"
#include "server/channels/registry/channel_registry_fixture.hpp"

namespace kestrum::testing {
namespace {

// Channels #private (private), #anon (anonymous), #open (ordinary, with a listed
// operator "opal"), and members in them.
struct QueriedRegistry {
  ChannelRegistryHarness h;
  // Filled in the constructor body because the definitions have to be altered before they are
  // wrapped in the set.
  std::shared_ptr<const RegisteredChannelSnapshot> set;

  // Nobody joins here, so the three channels exist through their stored definitions alone. A test
  // that needs members adds them afterwards.
  QueriedRegistry() {
    ChannelDefinition hidden = registered_definition("#private");
    hidden.is_private = true;
    ChannelDefinition open = registered_definition("#open");
    // Checked at once, because without opal on the list the rights cases would fail far from the
    // cause.
    EXPECT_TRUE(open.set_operators(std::vector<std::string>{"opal"}, false));
    set = registered_set({hidden, registered_definition("#anon", true), open}, 1);
    EXPECT_TRUE(h.registry->apply_registered_channels(*set));
  }
};

// bob is present without rights and opal has rights without being present, so presence and
// operator rights are tested apart from each other.
TEST(ChannelQueries, MemberReadsAndRights) {
  QueriedRegistry q;
  ChannelRegistry& registry = *q.h.registry;
  ChannelTerminal& bob = q.h.terminal("Bob");
  q.h.joined(bob, "#open");

  // In MemberStatus the first flag is presence and the second is operator rights. carol has
  // neither, yet still gets a status, because the channel itself exists.
  const struct {
    std::string_view nick;
    std::uint64_t level;
    std::optional<MemberStatus> status;
  } cases[] = {
      {"bob", 1, MemberStatus{true, false}},   // any letter case
      {"opal", 1, MemberStatus{false, true}},  // listed, not present
      {"OPAL", 0, MemberStatus{false, true}},  // listed rights hold at any level
      {"mod", 2, MemberStatus{false, true}},   // a Moderator at min_level 1
      {"carol", 1, MemberStatus{false, false}},
  };
  for (const auto& c : cases) {
    // The channel is asked for as "#OPEN" though it was defined as "#open", so each row also tests
    // that channel names match in any letter case.
    EXPECT_EQ(registry.member_status("#OPEN", c.nick, c.level).value(), c.status) << c.nick;
  }
  // A missing channel gives an empty optional inside a successful result, which a caller can tell
  // from the {false, false} of a stranger in an existing channel.
  EXPECT_EQ(registry.member_status("#none", "bob", 1).value(), std::nullopt);
  // No channel can bear a name of 33 bytes: none is there.
  EXPECT_EQ(registry.member_status(std::string(33, 'a'), "bob", 1).value(), std::nullopt);

  EXPECT_EQ(registry.has_member_named("#open", "BOB"), true);
  EXPECT_EQ(registry.has_member_named("#none", "bob"), false);
  EXPECT_EQ(registry.is_member_session("#open", bob.member.handle), true);
  // The copy differs from bob's handle in its generation alone, so the false answer shows that the
  // generation is compared too.
  SessionHandle older = bob.member.handle;
  --older.generation;
  EXPECT_EQ(registry.is_member_session("#open", older), false);
  // The answer is the stored spelling, not the one asked with. #private exists as well, but bob is
  // not in it, so he gets no name for it.
  EXPECT_EQ(registry.member_channel_name(bob.member.handle, "#OPEN"), "#open");
  EXPECT_EQ(registry.member_channel_name(bob.member.handle, "#private"), std::nullopt);

  // The ban list: operators only, and anyone from Moderator up.
  EXPECT_EQ(registry.operator_view("bob", 1, "#open"), std::unexpected(ChannelError::PermissionDenied));
  EXPECT_TRUE(registry.operator_view("opal", 1, "#open").has_value());
  // The result has two layers: the outer one says whether the caller may look, the inner one
  // whether the channel is there. Both must hold before the reads that follow.
  const auto admin = registry.operator_view("admin", 4, "#open");
  ASSERT_TRUE(admin.has_value() && admin->has_value());
  EXPECT_EQ((*admin)->name, "#open");
  EXPECT_TRUE((*admin)->locally_defined);

  // The rights a link broadcast reports: only for Users.
  EXPECT_EQ(registry.member_access("OPAL", 1, "#open"), (ChannelMemberAccess{true, true}));
  EXPECT_EQ(registry.member_access("bob", 1, "#open"), (ChannelMemberAccess{false, false}));
  // opal is on the operator list, yet at level 2 the answer is the default value, the same as for
  // a channel that does not exist.
  EXPECT_EQ(registry.member_access("opal", 2, "#open"), ChannelMemberAccess{});
  EXPECT_EQ(registry.member_access("opal", 1, "#none"), ChannelMemberAccess{});

  const auto view = registry.channel_view_for_member("opal", 1, "#open").value().value();
  EXPECT_TRUE(view.has_operator_rights);
  EXPECT_EQ(view.name, "#open");
}

TEST(ChannelQueries, PrivateAndAnonymousChannelsAreNotPublic) {
  QueriedRegistry q;
  ChannelRegistry& registry = *q.h.registry;
  // The whole list is compared, so #private or #anon slipping in would show up as an extra entry.
  EXPECT_EQ(registry.public_channels(),
            (std::vector<PublicChannel>{{"#open", "#open", "stored topic"}}));
  EXPECT_EQ(registry.visible_channel_name("#OPEN"),
            (std::optional<std::pair<std::string, std::string>>{{"#open", "#open"}}));
  // A hidden channel and a missing one give the same answer, so a caller cannot learn from it that
  // the hidden one exists.
  for (const char* hidden : {"#private", "#anon", "#none"}) {
    EXPECT_EQ(registry.visible_channel_name(hidden), std::nullopt) << hidden;
  }
  // channel_snapshot applies no such filter: it finds both hidden channels, so its callers must
  // not take a result as leave to show it.
  EXPECT_TRUE(registry.channel_snapshot("#private").value().has_value());
  EXPECT_TRUE(registry.channel_snapshot("#anon").value().has_value());
  EXPECT_TRUE(registry.linked_member_list(std::string(33, 'a')).empty());

  // Shown names of nicks the channel does not know.
  EXPECT_EQ(registry.member_view("#anon", "stranger"), "Anonymous");
  EXPECT_EQ(registry.member_view("#open", "stranger"), "stranger");
  EXPECT_EQ(registry.member_view("#none", "stranger"), "stranger");
}

TEST(ChannelQueries, SessionChannelsInCreationAndNameOrder) {
  ChannelRegistryHarness h;
  ChannelTerminal& alice = h.terminal("alice");
  for (const char* name : {"#c", "#a", "#Foo", "#b"}) {
    h.joined(alice, name);
  }
  // This also leaves alice with the handle of an ended session, which the last two checks need.
  ASSERT_TRUE(h.registry->remove_session_from_channels(alice.member.handle).has_value());
  // Channels keep existing only while they have members: join again in order c, a, b.
  ChannelTerminal& bob = h.terminal("bob");
  for (const char* name : {"#c", "#a", "#Foo", "#b"}) {
    h.joined(bob, name);
  }
  EXPECT_EQ(h.registry->channels_of_session(bob.member.handle),
            (std::vector<std::string>{"#c", "#a", "#Foo", "#b"}));
  // Sorted by the bytes of the shown names: 'F' is 70 and 'a' is 97, so "#Foo" comes before "#a"
  // although it was created after it.
  EXPECT_EQ(h.registry->memberships_of_session(bob.member.handle).value(),
            (std::vector<std::string>{"#Foo", "#a", "#b", "#c"}));
  // The two queries differ for an ended session: this one reports StaleSession, the next gives an
  // empty list.
  EXPECT_EQ(h.registry->channels_of_session(alice.member.handle),
            std::unexpected(ChannelError::StaleSession));
  EXPECT_TRUE(h.registry->memberships_of_session(alice.member.handle).value().empty());
}

// No terminal named ghost joins. The kicker's nick and the flag after it come from the call, so
// the notices cannot depend on finding the kicker among the members.
TEST(ChannelQueries, AKickByACloakedOperatorIsNamedToStaffOnly) {
  ChannelRegistryHarness h;
  ChannelTerminal& user = h.terminal("user");
  ChannelTerminal& mod = h.terminal("mod", TerminalSpec{.level = 2});
  h.joined(user, "#c");
  h.joined(mod, "#c");
  const auto notices = h.registry->kick_notifications("#c", "ghost", true, "user", "spam");
  ASSERT_TRUE(notices.has_value());
  ASSERT_EQ(notices->size(), 2U);
  const DecodedFrame to_user = testing::decode_frame((*notices)[0].frames.at(0));
  const DecodedFrame to_mod = testing::decode_frame((*notices)[1].frames.at(0));
  // Fixes the order of the notices: the first is for user, who joined first, which is why the
  // second is read as the moderator's.
  EXPECT_EQ((*notices)[0].recipient, user.member.handle);
  EXPECT_NE(to_user.payload.find("Operator"), std::string::npos) << to_user.payload;
  EXPECT_EQ(to_user.payload.find("ghost"), std::string::npos) << to_user.payload;
  EXPECT_NE(to_mod.payload.find("ghost"), std::string::npos) << to_mod.payload;
  EXPECT_NE(to_mod.payload.find("spam"), std::string::npos) << to_mod.payload;
  EXPECT_TRUE(h.registry->kick_notifications("#none", "ghost", true, "user", "")->empty());
}

// The cursor is the lower-cased key of the last channel handed out, and the next page starts after
// it. Created as #c, #A, #b, the channels page as [#A, #b] with cursor "#b", then [#c] with no
// cursor.
TEST(ChannelListing, PagesFollowKeyOrderAndDetectChanges) {
  ChannelRegistryHarness h;
  ChannelTerminal& alice = h.terminal("alice");
  ChannelTerminal& bob = h.terminal("bob");
  for (const char* name : {"#c", "#A", "#b"}) {
    h.joined(alice, name);
  }
  h.joined(bob, "#b");

  const ChannelPage first = h.registry->list_page(std::nullopt, 2).value();
  ASSERT_EQ(first.summaries.size(), 2U);
  EXPECT_EQ(first.summaries[0].name, "#A");
  EXPECT_EQ(first.summaries[1].member_count, 2U);
  EXPECT_EQ(first.next_cursor, "#b");
  EXPECT_EQ(first.total, 3U);
  const ChannelPage second = h.registry->list_page(first.next_cursor, 2).value();
  ASSERT_EQ(second.summaries.size(), 1U);
  EXPECT_EQ(second.summaries[0].name, "#c");
  EXPECT_EQ(second.next_cursor, std::nullopt);
  // No cursor comes with a full page that takes the last channel, which spares the caller a
  // request for an empty page.
  EXPECT_EQ(h.registry->list_page(std::nullopt, 3)->next_cursor, std::nullopt); // exactly full
  // A cursor whose channel is gone continues with the next greater key.
  EXPECT_EQ(h.registry->list_page("#BA", 5)->summaries.at(0).name, "#c");
  // A cursor that cannot be a channel name is an error, unlike one whose channel has merely gone.
  EXPECT_EQ(h.registry->list_page(std::string(33, 'a'), 2),
            std::unexpected(ChannelError::InvalidChannel));

  const AdminChannelPage admin = list_channels_page(*h.registry, std::nullopt, 2).value();
  EXPECT_EQ(admin.revision, std::to_string(h.registry->current_revision()));
  EXPECT_EQ(admin.next_cursor, "#b");
  // The administrative cursor pairs the key with the registry's revision at the time of the first
  // page.
  const ChannelPageCursor cursor{admin.revision, *admin.next_cursor};
  EXPECT_EQ(list_channels_page(*h.registry, cursor, 2)->items.size(), 1U);
  // This join moves the registry past the revision in the cursor, so the cursor that worked one
  // statement earlier is now refused instead of continuing a list that may have shifted.
  h.joined(bob, "#c"); // the registry changes between pages
  EXPECT_EQ(list_channels_page(*h.registry, cursor, 2).error(),
            (ChannelPageError{ChannelPageError::Kind::StaleCursor}));
  // A key of 40 bytes is reported as the registry's own error and not as a stale cursor.
  EXPECT_EQ(list_channels_page(*h.registry, ChannelPageCursor{"1", std::string(40, 'x')}, 2).error(),
            (ChannelPageError{ChannelPageError::Kind::Registry, ChannelError::InvalidChannel}));

  EXPECT_EQ(h.registry->local_member_handles("#B"),
            (std::unordered_set<SessionHandle, SessionHandleHash>{alice.member.handle,
                                                                  bob.member.handle}));
  EXPECT_TRUE(h.registry->local_member_handles("#none")->empty());
  EXPECT_TRUE(h.registry->local_member_handles("a\nb")->empty());
}

TEST(ChannelSnapshots, ConsoleAndGuildListings) {
  ChannelRegistryHarness h;
  const JoinSpec anonymous{.registered = registered_set({registered_definition("#anon", true)}, 1)};
  // zed and Zed differ in letter case alone and are listed as one line. Their link types differ,
  // so the 2 in that line shows that the first terminal's value was kept.
  ChannelTerminal& zed = h.terminal("zed", TerminalSpec{.shared_files = 4, .link_type = 2});
  ChannelTerminal& zed2 = h.terminal("Zed", TerminalSpec{.shared_files = 4});
  ChannelTerminal& ghost = h.terminal("ghost", TerminalSpec{.level = 3, .cloaked = true});
  ChannelTerminal& admin = h.terminal("console", TerminalSpec{.level = 5});
  for (ChannelTerminal* t : {&zed, &zed2, &ghost, &admin}) {
    h.joined(*t, "#c");
  }
  h.joined(zed, "#anon", anonymous);

  // Lines are sorted by nick. A viewer at level 1 does not get the cloaked ghost; at level 2 it
  // appears with its cloaked flag set.
  EXPECT_EQ(h.registry->console_member_list("#C", 1),
            (std::vector<MemberLine>{{"console", 0, false, 0}, {"zed", 4, false, 2}}));
  EXPECT_EQ(h.registry->console_member_list("#c", 2),
            (std::vector<MemberLine>{
                {"console", 0, false, 0}, {"ghost", 0, true, 0}, {"zed", 4, false, 2}}));
  // Real nicks in an anonymous channel, sharing nothing.
  EXPECT_EQ(h.registry->console_member_list("#anon", 2),
            (std::vector<MemberLine>{{"zed", 0, false, 2}}));
  // Here a missing channel is an error, and a name with a control character gives the same one.
  EXPECT_EQ(h.registry->console_member_list("#none", 2), std::unexpected(ChannelError::InvalidChannel));
  EXPECT_EQ(h.registry->console_member_list("a\rb", 2), std::unexpected(ChannelError::InvalidChannel));

  const GuildChannelSnapshot guild = h.registry->guild_channel_snapshot("#c").value().value();
  EXPECT_EQ(guild.name, "#c");
  EXPECT_EQ(guild.topic, "Welcome to the #c channel.");
  // Members come in the order they joined, not sorted by nick, and the terminal at level 5 is left
  // out.
  EXPECT_EQ(guild.members,
            (std::vector<MemberLine>{{"zed", 4, false, 2}, {"ghost", 0, true, 0}}));
  // With a level 5 member alone the snapshot still exists but lists nobody, which differs from the
  // empty optional of a missing channel.
  ChannelTerminal& lone = h.terminal("console2", TerminalSpec{.level = 5});
  h.joined(lone, "#solo");
  EXPECT_TRUE(h.registry->guild_channel_snapshot("#solo").value().value().members.empty());
  EXPECT_EQ(h.registry->guild_channel_snapshot("#none").value(), std::nullopt);

  EXPECT_EQ(h.registry->is_defined_by_link(1, "#c"), false);
  EXPECT_EQ(h.registry->is_defined_by_link(1, "#none"), false);
  // A missing channel is plainly false, but a name too long to be a key is an encoding error.
  EXPECT_EQ(h.registry->is_defined_by_link(1, std::string(33, 'a')),
            std::unexpected(ChannelError::Encoding));
}

} // namespace
} // namespace kestrum::testing
