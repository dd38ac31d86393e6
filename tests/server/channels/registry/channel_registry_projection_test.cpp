/*
 * Checks which channel members are told, and with which frame, when a user's cloak, level or link
 * type changes. The fixture fills two channels with members of different levels; a registry call
 * then returns notices, and notices_of turns them into pairs of recipient and frame that are
 * compared in order. Nothing is delivered to the terminals here. A 406 frame shows a user to a
 * member and a 407 frame takes the user away, both carrying channel, nick, file count and link
 * type.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/channels/registry/channel_registry_fixture.hpp"

namespace kestrum::testing {
namespace {

// Who got which frames, in the order of the notices.
std::vector<std::pair<SessionHandle, DecodedFrame>>
notices_of(const std::vector<ChannelNotification>& notices) {
  std::vector<std::pair<SessionHandle, DecodedFrame>> out;
  for (const ChannelNotification& notice : notices) {
    // Decodes the first frame of a notice; at() throws on a notice without frames, so an empty one
    // fails the test instead of passing unseen.
    out.emplace_back(notice.recipient, testing::decode_frame(notice.frames.at(0)));
  }
  return out;
}

// Starting state of every test: #B holds user and mod, #A holds mod, user, leech and staff in that
// order, and mod_again is in no channel. Expected notices follow from this layout, so a changed
// join here shifts them in all the tests.
class ChannelProjectionTest : public ::testing::Test {
protected:
  ChannelProjectionTest()
      : mod(h.terminal("Mod", TerminalSpec{.level = 2, .shared_files = 7, .link_type = 3})),
        mod_again(h.terminal("Mod", TerminalSpec{.level = 2})),
        user(h.terminal("user")), leech(h.terminal("leech", TerminalSpec{.level = 0})),
        staff(h.terminal("staff", TerminalSpec{.level = 3})) {
    h.joined(user, "#B");
    h.joined(mod, "#A");
    h.joined(mod, "#B");
    // Needs #A to exist, so it comes after mod's join, and it comes before the join of leech,
    // whose level is 0.
    EXPECT_TRUE(h.registry->set_min_level("#a", 0));
    for (ChannelTerminal* member : {&user, &leech, &staff}) {
      h.joined(*member, "#A");
    }
  }

  // Must stay above the references: members are initialized in the order of declaration, and each
  // reference is obtained by calling h.terminal.
  ChannelRegistryHarness h;
  ChannelTerminal& mod;
  ChannelTerminal& mod_again;
  ChannelTerminal& user;
  ChannelTerminal& leech;
  ChannelTerminal& staff;
};

TEST_F(ChannelProjectionTest, ACloakHidesTheUserFromOrdinaryMembersOnly) {
  auto hidden = h.registry->apply_cloak_visibility(mod.member.handle, true);
  ASSERT_TRUE(hidden.has_value());
  // #B was created first; staff members and the user itself are not told.
  EXPECT_EQ(notices_of(*hidden),
            (std::vector<std::pair<SessionHandle, DecodedFrame>>{
                {user.member.handle, {407, "#B Mod 7 3"}},
                {user.member.handle, {407, "#A Mod 7 3"}},
                {leech.member.handle, {407, "#A Mod 7 3"}}}));
  auto shown = h.registry->apply_cloak_visibility(mod.member.handle, false);
  ASSERT_TRUE(shown.has_value());
  // As many notices as for hiding: user in #B and in #A, and leech in #A.
  EXPECT_EQ(shown->size(), 3U);
  EXPECT_EQ(testing::decode_frame(shown->front().frames.at(0)).type, 406);

  // A terminal in no channel has nothing to project; one without an index entry is stale.
  EXPECT_TRUE(h.registry->apply_cloak_visibility(mod_again.member.handle, true)->empty());
  ChannelTerminal& gone = h.terminal("gone", TerminalSpec{.registered = false});
  EXPECT_EQ(h.registry->apply_cloak_visibility(gone.member.handle, true).error(),
            ChannelError::StaleSession);
}

TEST_F(ChannelProjectionTest, ALevelCrossingModeratorShowsOrHidesACloakedUser) {
  const CloakedUser cloaked{"Mod", 7, true, 3};
  // "#a" has to find #A, while the malformed and the unknown name must be passed over without
  // disturbing the notices for the good one.
  const std::vector<std::string> channels{"#a", "bad\nname", "#none"};
  struct LevelCase {
    CloakedUser who;
    std::uint64_t from;
    std::uint64_t to;
    std::vector<std::pair<SessionHandle, DecodedFrame>> told;
  };
  // What counts is crossing between levels 1 and 2. Going from 2 to 1 shows the cloaked user with
  // 406, going from 1 to 3 hides it with 407, and 2 to 3 stays on one side and tells nobody.
  // Without a cloak even a crossing is silent.
  const std::vector<LevelCase> cases = {
      {cloaked, 2, 1, {{user.member.handle, {406, "#A Mod 7 3"}},
                       {leech.member.handle, {406, "#A Mod 7 3"}}}},
      {cloaked, 1, 3, {{user.member.handle, {407, "#A Mod 7 3"}},
                       {leech.member.handle, {407, "#A Mod 7 3"}}}},
      {cloaked, 2, 3, {}},
      {CloakedUser{"Mod", 7, false, 3}, 2, 1, {}},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " to " << c.to);
    EXPECT_EQ(notices_of(h.registry->level_visibility_notices(channels, c.who, std::nullopt,
                                                              c.from, c.to)),
              c.told);
  }
  // With the session, the user's channels are added and its other terminals skipped; a
  // member on the operator list is not told.
  ASSERT_TRUE(h.registry->edit_operators(3, "#b", std::vector<OperatorEditTarget>{{"user"}},
                                         false, false));
  // No names are passed, so #A and #B come from mod's session. In #B the only other member is
  // user, now an operator there, so that channel adds nothing; user is no operator in #A and is
  // still told about it.
  const auto told = notices_of(h.registry->level_visibility_notices(
      std::vector<std::string>{}, cloaked, mod.member.handle, 2, 1));
  EXPECT_EQ(told, (std::vector<std::pair<SessionHandle, DecodedFrame>>{
                      {user.member.handle, {406, "#A Mod 7 3"}},
                      {leech.member.handle, {406, "#A Mod 7 3"}}}));
}

TEST_F(ChannelProjectionTest, LevelsAndLinkTypesFollowIntoTheMemberEntries) {
  // Staff at level 1 is an ordinary member now, and Mod's lines carry the new link type.
  h.registry->update_member_level("STAFF", 1);
  h.registry->update_member_speed("MOD", 9);
  auto hidden = h.registry->apply_cloak_visibility(mod.member.handle, true);
  ASSERT_TRUE(hidden.has_value());
  // Compared with the first cloak test, staff is now told as well, last because it joined #A last,
  // and the link type reads 9 instead of 3. The file count stays 7.
  EXPECT_EQ(notices_of(*hidden), (std::vector<std::pair<SessionHandle, DecodedFrame>>{
                                     {user.member.handle, {407, "#B Mod 7 9"}},
                                     {user.member.handle, {407, "#A Mod 7 9"}},
                                     {leech.member.handle, {407, "#A Mod 7 9"}},
                                     {staff.member.handle, {407, "#A Mod 7 9"}}}));
}

TEST_F(ChannelProjectionTest, ALinkedUsersCloakIsToldToOrdinaryMembers) {
  // "#A" and "#a" are the same channel and must give one set of notices, not two; "#none" gives
  // none.
  const std::vector<std::string> channels{"#b", "#A", "#a", "#none"};
  // No terminal is called "far": its file count 2 and link type 1 come from the CloakedUser passed
  // in. Mod and staff, at levels 2 and 3, are left out of the expected notices.
  EXPECT_EQ(notices_of(h.registry->linked_cloak_notices(channels, CloakedUser{"far", 2, true, 1},
                                                        2, true)),
            (std::vector<std::pair<SessionHandle, DecodedFrame>>{
                {user.member.handle, {407, "#B far 2 1"}},
                {user.member.handle, {407, "#A far 2 1"}},
                {leech.member.handle, {407, "#A far 2 1"}}}));
}

} // namespace
} // namespace kestrum::testing
