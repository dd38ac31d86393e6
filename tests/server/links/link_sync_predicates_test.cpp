#include "links/link_sync_predicates.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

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
