/*
 * Exercises the read side of the channel registry: the entry list, the member view built for one
 * requester, and the full channel records. Each test builds its own ChannelRegistryHarness,
 * creates terminals, joins them to channels and compares what one registry read returns. Some
 * terminals share a nick in different letter case, so expected counts are of distinct nicks, not
 * of terminals. Results are compared by position, which makes the order of joins and definitions
 * part of each setup.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/registry/channel_registry.hpp"
#include "server/channels/registry/channel_registry_fixture.hpp"

namespace kestrum::testing {
namespace {

// Flattens a view into strings so that one vector comparison covers names, order and file counts:
// a line shown as alice with 4 shared files becomes "alice 4". The link type is not in the string,
// so a test that cares about it must read the line itself.
std::vector<std::string> shown_lines(const ChannelNamesView& view) {
  std::vector<std::string> names;
  for (const ChannelNamesLine& line : view.lines) {
    names.push_back(line.shown_name + " " + std::to_string(line.shared_files));
  }
  return names;
}

TEST(ChannelListings, EntriesComeInCreationOrderWithDistinctMemberCounts) {
  ChannelRegistryHarness h;
  ChannelTerminal& alice = h.terminal("alice");
  ChannelTerminal& alice2 = h.terminal("ALICE");
  ChannelTerminal& bob = h.terminal("bob");
  // Three terminals end up in #zeta, but "alice" and "ALICE" are one nick, so the expected count
  // is 2. #zeta is also created before #alpha, against alphabetical order, so a list sorted by
  // name would fail here.
  h.joined(alice, "#zeta");
  h.joined(alice2, "#zeta");
  h.joined(bob, "#alpha");
  h.joined(bob, "#zeta");
  const auto entries = h.registry->list_entries();
  ASSERT_TRUE(entries.has_value());
  // Stops the test on a wrong size, because the lines below index both entries.
  ASSERT_EQ(entries->size(), 2U);
  EXPECT_EQ((*entries)[0].name, "#zeta");
  EXPECT_EQ((*entries)[0].member_count, 2U);
  EXPECT_EQ((*entries)[1].name, "#alpha");
  EXPECT_EQ((*entries)[1].member_count, 1U);
}

TEST(ChannelListings, TheMemberListShowsWhatTheRequesterMaySee) {
  ChannelRegistryHarness h;
  // The first alice terminal has 4 files and link type 2, the second keeps the defaults. The
  // merged line must therefore show the values of the terminal that joined first.
  ChannelTerminal& alice = h.terminal("alice", TerminalSpec{.shared_files = 4, .link_type = 2});
  ChannelTerminal& alice2 = h.terminal("Alice");
  ChannelTerminal& ghost = h.terminal("ghost", TerminalSpec{.level = 3, .cloaked = true});
  ChannelTerminal& mod = h.terminal("mod", TerminalSpec{.level = 2});
  ChannelTerminal& outsider = h.terminal("outsider");
  for (ChannelTerminal* t : {&alice, &alice2, &ghost}) {
    h.joined(*t, "#c");
  }
  // A member sees the others once per nick, cloaked members left out.
  auto member = h.registry->names_view(alice2.member.handle, 1, "#C");
  ASSERT_TRUE(member.has_value());
  // The request said "#C"; the view answers with the spelling the channel was created under.
  EXPECT_EQ(member->name, "#c");
  EXPECT_EQ(shown_lines(*member), (std::vector<std::string>{"alice 4"}));
  EXPECT_EQ(member->lines[0].link_type, 2);
  // A Moderator need not be a member and sees cloaked members.
  auto moderator = h.registry->names_view(mod.member.handle, 2, "#c");
  ASSERT_TRUE(moderator.has_value());
  EXPECT_EQ(shown_lines(*moderator), (std::vector<std::string>{"alice 4", "ghost 0"}));
  // Refusals.
  EXPECT_EQ(h.registry->names_view(outsider.member.handle, 1, "#c"),
            std::unexpected(ChannelError::PermissionDenied));
  // An outsider is told PermissionDenied only for a channel that exists. A name that matches
  // nothing, or an empty one, gives InvalidChannel even though this requester has no membership
  // either.
  EXPECT_EQ(h.registry->names_view(outsider.member.handle, 1, "#none"),
            std::unexpected(ChannelError::InvalidChannel));
  EXPECT_EQ(h.registry->names_view(outsider.member.handle, 1, ""),
            std::unexpected(ChannelError::InvalidChannel));
}

TEST(ChannelListings, AnAnonymousChannelListsIdentitiesWithoutFileCounts) {
  ChannelRegistryHarness h;
  // Pins the drawn number so the shown name can be predicted: the name carries the draw plus one,
  // so 6 gives "[7]Anon". The nick and the 9 shared files of alice must not show through, hence
  // the count of 0.
  h.registry->set_anonymous_number_draw([] { return std::uint16_t{6}; });
  const JoinSpec anonymous{.registered = registered_set({registered_definition("#anon", true, "Anon")}, 1)};
  ChannelTerminal& alice = h.terminal("alice", TerminalSpec{.shared_files = 9});
  h.joined(alice, "#anon", anonymous);
  auto view = h.registry->names_view(alice.member.handle, 1, "#anon");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(shown_lines(*view), (std::vector<std::string>{"[7]Anon 0"}));
}

TEST(ChannelListings, ChannelRecordsCopyEachChannelWithItsDistinctMembersRights) {
  ChannelRegistryHarness h;
  h.registry->set_anonymous_number_draw([] { return std::uint16_t{2}; });
  auto quiet = registered_definition("#quiet");
  quiet.is_moderated = true;
  // The lists use other letter case than the nicks that join, so matching must ignore case. "mod"
  // is on both lists to prove that neither entry marks a Moderator's own member line.
  const std::vector<std::string> operators = {"ALICE", "mod"};
  const std::vector<std::string> voices = {"Bob", "mod"};
  ASSERT_TRUE(quiet.set_operators(operators, false).has_value());
  ASSERT_TRUE(quiet.set_voices(voices, false).has_value());
  const JoinSpec stored{
      .registered = registered_set({quiet, registered_definition("#anon", true, "Anon")}, 1)};
  ChannelTerminal& alice = h.terminal("alice");
  ChannelTerminal& alice2 = h.terminal("Alice");
  ChannelTerminal& bob = h.terminal("bob");
  ChannelTerminal& carol = h.terminal("carol");
  ChannelTerminal& mod = h.terminal("mod", TerminalSpec{.level = 2});
  ChannelTerminal& dave = h.terminal("dave");
  // dave enters #anon before anyone enters #quiet, yet #quiet is expected as the first record, so
  // the order cannot come from the joins.
  h.joined(dave, "#anon", stored);
  for (ChannelTerminal* t : {&alice, &alice2, &bob, &carol, &mod}) {
    h.joined(*t, "#quiet", stored);
  }

  const auto records = h.registry->channel_records();
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 2U);
  // Registered channels are created from their definitions in order, before any join.
  const ChannelRecord& moderated = (*records)[0];
  EXPECT_EQ(moderated.name, "#quiet");
  // Five terminals joined; alice and Alice count once.
  EXPECT_EQ(moderated.member_count, 4U);
  // The lists come back as stored, with the spelling "ALICE" and with "mod" included, unlike the
  // flags in the member lines below.
  EXPECT_EQ(moderated.operators, operators);
  EXPECT_EQ(moderated.voices, voices);
  EXPECT_EQ(moderated.anonymous_label, std::nullopt);
  EXPECT_TRUE(moderated.registered);
  EXPECT_NE(moderated.modes & ChannelModes::kModerated, 0U);
  // One line per nick (its first terminal); a Moderator's rights are not list entries.
  EXPECT_EQ(moderated.members,
            (std::vector<ChannelRecordMember>{{1, "alice", "alice", true, false},
                                              {1, "bob", "bob", false, true},
                                              {1, "carol", "carol", false, false},
                                              {2, "mod", "mod", false, false}}));
  const ChannelRecord& anonymous = (*records)[1];
  EXPECT_EQ(anonymous.name, "#anon");
  EXPECT_EQ(anonymous.anonymous_label, std::optional<std::string>("Anon"));
  ASSERT_EQ(anonymous.members.size(), 1U);
  EXPECT_EQ(anonymous.members[0].nick, "dave");
  // The draw of 2 becomes "[3]Anon". Unlike the member view, a record keeps the real nick next to
  // the anonymous name.
  EXPECT_EQ(anonymous.members[0].shown_name, "[3]Anon");
  // Voices count only while the channel is moderated.
  EXPECT_FALSE(anonymous.members[0].voiced);
}

} // namespace
} // namespace kestrum::testing
