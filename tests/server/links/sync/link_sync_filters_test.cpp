#include "links/sync/link_sync_filters.hpp"

#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

NetworkUserView filter_user(std::string nick, std::int32_t server, UserLevel level) {
  NetworkUserView user;
  user.name = std::move(nick);
  user.link_slot = server;
  user.level = level;
  return user;
}

TEST(LinkSyncFilters, ServerNamesFollowTheLinkNameRule) {
  const std::string long_name(33, 's');
  const std::vector<LinkServerEntry> servers{
      {.name = long_name, .port = 1, .handle = 1, .flags = 0x04},
      {.name = "bad\nname", .port = 2, .handle = 2, .flags = 0x04},
      {.name = "Hub.Example", .port = 8888, .handle = 3, .flags = 0x01},
      {.name = "HUB.example", .port = 8889, .handle = 4, .flags = 0x04},
  };
  EXPECT_EQ(find_server_named(servers, "hub.example"), &servers[2]);
  EXPECT_EQ(find_server_named(servers, long_name), nullptr) << "33 bytes never match";
  EXPECT_EQ(find_server_named(servers, "bad\nname"), nullptr);
  EXPECT_TRUE(has_flagged_server_named(servers, "hub.example")) << "the second entry has bit 0x04";
  EXPECT_FALSE(has_flagged_server_named(servers, long_name));

  const std::vector<LinkServerEntry> routes{{.name = "Hub.Example", .port = 8888, .handle = 3}};
  EXPECT_FALSE(any_server_missing(routes, servers));
  EXPECT_FALSE(any_server_missing({}, servers));
  const struct {
    const char* what;
    LinkServerEntry route;
  } missing[] = {
      {"name bytes differ in case", {.name = "hub.example", .port = 8888, .handle = 3}},
      {"another port", {.name = "Hub.Example", .port = 1, .handle = 3}},
      {"another handle", {.name = "Hub.Example", .port = 8888, .handle = 9}},
  };
  for (const auto& c : missing) {
    EXPECT_TRUE(any_server_missing(std::span(&c.route, 1), servers)) << c.what;
  }
}

TEST(LinkSyncFilters, NicksFollowTheUnicodeRule) {
  const std::vector<NetworkUserView> users{filter_user("\xC3\x89lise", 7, UserLevel::User), // "Élise"
                                           filter_user("Mod", 7, UserLevel::Moderator),
                                           filter_user("Leechy", 8, UserLevel::Leech)};
  EXPECT_TRUE(has_remote_user_on_server(users, "\xC3\xA9LISE", 7)); // "éLISE"
  EXPECT_FALSE(has_remote_user_on_server(users, "\xC3\xA9lise", 8));
  EXPECT_TRUE(has_low_level_user_named(users, "\xC3\xA9lise"));
  EXPECT_TRUE(has_low_level_user_named(users, "leechy"));
  EXPECT_FALSE(has_low_level_user_named(users, "mod")) << "Moderator is not low";

  std::vector<ChannelMemberPair> pairs{{"#a", "Ann"}, {"#b", "BOB"}, {"#c", "ann"}, {"#d", "Cy"}};
  remove_known_members(pairs, {"ann", "bob"});
  EXPECT_EQ(pairs, (std::vector<ChannelMemberPair>{{"#d", "Cy"}}));
  std::vector<NetworkUserView> entries = users;
  remove_known_entries(entries, {"\xC3\xA9lise", "leechy"});
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].name, "Mod");
  EXPECT_EQ(lowered_name_set(std::span<const NetworkUserView>(users)),
            (std::set<std::string>{"\xC3\xA9lise", "leechy", "mod"}));
}

TEST(LinkSyncFilters, NameSetsAndInitialSyncCollections) {
  const std::vector<std::string> names{"b", "a", "b"};
  EXPECT_EQ(sorted_name_set(names), (std::set<std::string>{"a", "b"}));
  std::set<std::string> accumulated{"z"};
  extend_name_set(accumulated, std::string("first"), names, std::nullopt);
  EXPECT_EQ(accumulated, (std::set<std::string>{"a", "b", "first", "z"}));
  EXPECT_EQ(pair_set("x", "x"), std::set<std::string>{"x"});

  std::vector<RegisteredAccountRow> rows(3);
  rows[0].name = "Ann";
  rows[1].name = "ANN";
  rows[2].name = "Bob";
  const auto by_name = registered_rows_by_name(rows);
  ASSERT_EQ(by_name.size(), 2U);
  EXPECT_EQ(by_name.at("ann"), &rows[0]) << "the first row of a name";

  std::vector<LifecycleSnapshot> online(2);
  online[0].name = "Ann";
  online[0].account = AccountRef{1};
  online[1].name = "Guest";
  EXPECT_EQ(lowered_online_names(online), (std::set<std::string>{"ann", "guest"}));
  EXPECT_EQ(registered_online_ids(online), std::set<AccountRef>{AccountRef{1}});
}

TEST(LinkSyncFilters, AChannelSnapshotFitsOnlyWithLinkNames) {
  const ChannelSyncEntry good{.name = "#Lobby",
                              .operators = {"ANN"},
                              .voices = {"bob"},
                              .members = {"ann", "Bob"}};
  const std::map<std::string, std::uint64_t, std::less<>> levels{{"ann", 1}, {"bob", 0}};
  const struct {
    const char* what;
    std::string name;
    bool fits;
  } cases[] = {
      {"a link name", "#Lobby", true},
      {"33 bytes", std::string(33, 'c'), false},
      {"a line feed", "#a\nb", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    ChannelSyncEntry channel = good;
    channel.name = c.name;
    const std::vector<ChannelSyncEntry> snapshot{good, channel};
    EXPECT_EQ(channel_snapshot_fits(snapshot, levels), c.fits) << c.what;
  }
  EXPECT_TRUE(channel_snapshot_fits({}, levels));
}

} // namespace
} // namespace kestrum
