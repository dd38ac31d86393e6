/*
 * Tests the small decisions a link sync is built from: when names are equal, which grants a member
 * is told of, which rows a filter drops and whether a record needs applying. Link names and nicks
 * follow different rules, and much of the rest depends on which of the two is used. The functions
 * work on values passed in, so the cases in a table do not depend on one another.
 */
#include "links/sync/link_sync_predicates.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LinkSyncPredicates, TheTwoNameRules) {
  const std::string long_name(33, 'c');
  // Link names compare by ASCII case and must be valid themselves, so an empty, 33-byte or
  // line-feed name does not even equal itself. Nicks fold Unicode letters too and carry no such
  // validity test, so the same pairs are equal as nicks.
  const struct {
    std::string_view left;
    std::string_view right;
    bool link_equal;
    bool nick_equal;
  } cases[] = {
      {"Lobby", "LOBBY", true, true},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false, true}, // capital and small E acute
      {long_name, long_name, false, true},
      {"a\nb", "a\nb", false, true},
      {"", "", false, true},
      {"lobby", "lobby2", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_names_equal(c.left, c.right), c.link_equal) << c.left;
    EXPECT_EQ(nicks_equal(c.left, c.right), c.nick_equal) << c.left;
  }
  // Together with the 33-byte case above this fixes the limit: 32 bytes is still a link name.
  EXPECT_TRUE(is_link_name(std::string(32, 'c')));
}

TEST(LinkSyncPredicates, AMemberIsToldTheOperatorRightsAndVoiceItsListsGiveIt) {
  const std::vector<std::string> operators = {"Ann", "Max"};
  const std::vector<std::string> voices = {"BOB", "ann"};
  constexpr std::uint64_t kModerated = 4;
  // The grants are operator rights, then voice. Voice is told only when the moderated bit is set,
  // and the extra bit 8 shows that the mode is tested as a bit and not as a whole value. Level 2
  // gets nothing, though Max is on the operator list.
  const struct {
    const char* what;
    std::string_view nick;
    std::uint64_t modes;
    std::uint64_t level;
    ChannelGrantsToTell grants;
  } cases[] = {
      {"an operator, voiced too, of a moderated channel", "aNN", kModerated, 1, {true, true}},
      {"an operator where everyone speaks", "ann", 0, 1, {true, false}},
      {"a voice of a moderated channel", "bob", kModerated | 8, 0, {false, true}},
      {"a voice where everyone speaks", "bob", 0, 1, {}},
      {"a Moderator is listed in vain", "max", kModerated, 2, {}},
      {"a nick on neither list", "cid", kModerated, 1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channel_grants_to_tell(operators, voices, c.modes, c.nick, c.level), c.grants)
        << c.what;
  }
}

TEST(LinkSyncPredicates, MembershipNickAndBanFilters) {
  std::vector<ChannelMemberPair> pairs = {{"#Room", "Ann"}, {"#room\n", "ann"}, {"#other", "ann"},
                                          {"#ROOM", "ANN"}};
  EXPECT_EQ(channel_member_key("#room", "aNN"), channel_member_key("#ROOM", "Ann"));
  // An invalid channel name has no key at all, so it can never match a membership.
  EXPECT_EQ(channel_member_key("#room\n", "ann"), std::nullopt);
  // Drops both "#Room Ann" and "#ROOM ANN". The pair with the line feed has no key and stays, as
  // does the same nick in another channel.
  remove_channel_member(pairs, "#room", "ann");
  EXPECT_EQ(pairs, (std::vector<ChannelMemberPair>{{"#room\n", "ann"}, {"#other", "ann"}}));

  std::vector<std::string> listed = {"Ann", "Cid", "BOB"};
  remove_known_names(listed, {"ann", "bob"});
  EXPECT_EQ(listed, std::vector<std::string>{"Cid"});

  // One row bans a name and the other an address. A key matches when both its parts agree with the
  // same row, so "ann" with the address fails although each part occurs in a different row.
  std::vector<LinkBanRow> bans(2);
  bans[0].user_mask = "ann";
  bans[1].address_mask = "192.0.2.1";
  EXPECT_TRUE(has_ban_key(bans, {"ann", std::nullopt}));
  EXPECT_FALSE(has_ban_key(bans, {std::nullopt, std::nullopt}));
  EXPECT_FALSE(has_ban_key(bans, {"ann", "192.0.2.1"}));
  EXPECT_TRUE(has_ban_key(bans, {std::nullopt, "192.0.2.1"}));
}

TEST(LinkSyncPredicates, NamesGroupUnderTheirFoldedForm) {
  NameGroups<std::string> groups;
  // "Mueller" with an umlaut, then in capitals; "\xC3\x9C" is the capital U umlaut.
  group_values_by_name(groups, "M\xC3\xBCller", std::string("#one"));
  group_values_by_name(groups, "M\xC3\x9CLLER", std::string("#two"));
  group_values_by_name(groups, "ann", std::string("#one"));
  group_values_by_name(groups, "Ann", std::string("#one"));
  ASSERT_EQ(groups.size(), 2U);
  EXPECT_EQ(groups.at("m\xC3\xBCller").name, "M\xC3\xBCller") << "the name as first given";
  EXPECT_EQ(groups.at("m\xC3\xBCller").values, (std::vector<std::string>{"#one", "#two"}));
  EXPECT_EQ(groups.at("ann").name, "ann");
  EXPECT_EQ(groups.at("ann").values, (std::vector<std::string>{"#one", "#one"})) << "values as they came";
}

TEST(LinkSyncPredicates, ASyncRecordNeedsApplyOnlyWhenItChangedWhatWasKnown) {
  const auto server = [](std::int32_t id, std::string alias) {
    ServerPublication publication;
    publication.host = "far.example";
    publication.alias = std::move(alias);
    publication.server_id = id;
    publication.parent_id = 1;
    return publication;
  };
  // Id 7 is the same on both sides, id 8 changed from "old" to "new", and id 9 is known from the
  // received set alone. The table below draws on these three states.
  const SyncRecords known{{7, server(7, "far")}, {8, server(8, "old")}};
  const SyncRecords received{{7, server(7, "far")}, {8, server(8, "new")}, {9, server(9, "x")}};
  struct Case {
    const char* what;
    SyncItem item;
    bool applies;
  };
  // A publication applies when it equals the received record and differs from the known one.
  // Server 8 as "other" differs from the known "old" but is not the received "new", so it does not
  // apply.
  const Case cases[] = {
      {"known as it is", server(7, "far"), false},
      {"known as it is, though the received one differs", server(8, "old"), false},
      {"changed, and received so", server(8, "new"), true},
      {"changed, but received otherwise", server(8, "other"), false},
      {"new, and received", server(9, "x"), true},
      {"new, but not received", server(10, "y"), false},
      {"texts compare exactly", server(7, "FAR"), false},
      {"removal of an id never known", SyncRemoval{10}, false},
      {"removal of an id only received", SyncRemoval{9}, false},
      {"removal of a known id still received", SyncRemoval{7}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sync_record_needs_apply(known, received, c.item), c.applies) << c.what;
  }
  const SyncRecords left{{7, server(7, "far")}};
  // A removal needs applying when the id was known and the received set lacks it; with 8 gone from
  // the received set, both conditions hold.
  EXPECT_TRUE(sync_record_needs_apply(known, left, SyncRemoval{8})) << "a known id no longer received";
}

} // namespace
} // namespace kestrum
