#include "links/link_sync_predicates.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LinkSyncPredicates, GroupsValuesByFoldedName) {
  NameGroupMap<int> groups;
  group_values_by_name(groups, "MixedCase", 1);
  group_values_by_name(groups, "MIXEDCASE", 2);
  group_values_by_name(groups, "\xC3\x84rger", 3); // "Ärger"
  group_values_by_name(groups, "\xC3\xA4RGER", 4); // "äRGER"
  ASSERT_EQ(groups.size(), 2U);
  EXPECT_EQ(groups.at("mixedcase"), (NameGroup<int>{"MixedCase", {1, 2}}));
  EXPECT_EQ(groups.at("\xC3\xA4rger"), (NameGroup<int>{"\xC3\x84rger", {3, 4}}));
}

TEST(LinkSyncPredicates, FirstKnownMatch) {
  const std::vector<SyncNamedItem> references = {
      {"Other", 7, 1},  // same identifiers, another name: passed over
      {"Alice", 7, 1},
      {"Bob", 8, 2},
  };
  std::set<std::string> kept;
  EXPECT_TRUE(is_first_known_match(references, kept, {"alice", 7, 1}));
  EXPECT_FALSE(is_first_known_match(references, kept, {"ALICE", 7, 1})) << "already kept";
  EXPECT_FALSE(is_first_known_match(references, kept, {"Bob", 9, 2})) << "other identifiers";
  EXPECT_FALSE(is_first_known_match(references, kept, {"Carol", 7, 1}));
  EXPECT_EQ(kept, std::set<std::string>{"alice"});
}

TEST(LinkSyncPredicates, NameNotListed) {
  const std::vector<SyncNamedItem> entries = {{"\xC3\x9C" "ber", 0, 0}}; // "Über"
  EXPECT_TRUE(name_not_listed({}, {"anyone", 0, 0}));
  EXPECT_FALSE(name_not_listed(entries, {"\xC3\xBC" "BER", 1, 1}));
  EXPECT_TRUE(name_not_listed(entries, {"uber", 0, 0}));
}

TEST(LinkSyncPredicates, RecordNeedsApplyTable) {
  const SyncRecord base{.id = 5, .texts = {"a", "b", "c", "d", "e"}, .number = 9,
                        .short_number = 3, .flags = {1, 0, 1}};
  SyncRecord changed = base;
  changed.texts[4] = "E"; // texts compare exactly
  SyncRecord other_flag = base;
  other_flag.flags[2] = 0;
  EXPECT_FALSE(base.same_content(changed));
  EXPECT_FALSE(base.same_content(other_flag));
  EXPECT_TRUE(base.same_content(SyncRecord(base)));

  const SyncRecordMap empty;
  const SyncRecordMap with_base{{5, base}};
  const SyncRecordMap with_changed{{5, changed}};
  struct Case {
    const char* name;
    const SyncRecordMap& known;
    const SyncRecordMap& received;
    SyncItem item;
    bool apply;
  };
  const Case cases[] = {
      {"known with the same content", with_base, with_changed, base, false},
      {"known changed, received equal", with_changed, with_base, base, true},
      {"new, received equal", empty, with_base, base, true},
      {"new, received differs", empty, with_changed, base, false},
      {"new, not received", empty, empty, base, false},
      {"removal of an unknown id", empty, empty, SyncRemoval{5}, false},
      {"removal of a known id no longer received", with_base, empty, SyncRemoval{5}, true},
      {"removal of an id both hold", with_base, with_base, SyncRemoval{5}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sync_record_needs_apply(c.known, c.received, c.item), c.apply) << c.name;
  }
}


TEST(LinkSyncPredicates, TheTwoNameRules) {
  const std::string long_name(33, 'c');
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
  EXPECT_TRUE(is_link_name(std::string(32, 'c')));
}

TEST(LinkSyncPredicates, MembershipNickAndBanFilters) {
  std::vector<ChannelMemberPair> pairs = {{"#Room", "Ann"}, {"#room\n", "ann"}, {"#other", "ann"},
                                          {"#ROOM", "ANN"}};
  EXPECT_EQ(channel_member_key("#room", "aNN"), channel_member_key("#ROOM", "Ann"));
  EXPECT_EQ(channel_member_key("#room\n", "ann"), std::nullopt);
  remove_channel_member(pairs, "#room", "ann");
  EXPECT_EQ(pairs, (std::vector<ChannelMemberPair>{{"#room\n", "ann"}, {"#other", "ann"}}));

  const std::vector<std::string> names = {"Ann", "Bob"};
  EXPECT_TRUE(contains_nick(names, std::vector<std::string>{"BOB", "nobody"}));
  EXPECT_FALSE(contains_nick(names, std::vector<std::string>{"nobody", "bob"}));
  EXPECT_FALSE(contains_nick(names, std::vector<std::string>{}));
  std::vector<std::string> listed = {"Ann", "Cid", "BOB"};
  remove_known_names(listed, {"ann", "bob"});
  EXPECT_EQ(listed, std::vector<std::string>{"Cid"});

  std::vector<LinkBanRow> bans(2);
  bans[0].user_mask = "ann";
  bans[1].address_mask = "192.0.2.1";
  EXPECT_TRUE(has_ban_key(bans, {"ann", std::nullopt}));
  EXPECT_FALSE(has_ban_key(bans, {std::nullopt, std::nullopt}));
  EXPECT_FALSE(has_ban_key(bans, {"ann", "192.0.2.1"}));
  EXPECT_TRUE(has_ban_key(bans, {std::nullopt, "192.0.2.1"}));
}

} // namespace
} // namespace kestrum
