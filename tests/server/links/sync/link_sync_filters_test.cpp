/*
 * Tests the helpers that compare collected sync data with what is already known. The removal
 * filters edit a vector in place and expect the known names already folded to lower case, while
 * the set builders produce names in that form. The last test covers the check that decides whether
 * a channel snapshot can be taken as a whole.
 */
#include "links/sync/link_sync_filters.hpp"

#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/remote_entry.hpp"

namespace kestrum {
namespace {

NetworkUserView filter_user(std::string nick, std::int32_t server, UserLevel level) {
  return remote_entry(std::move(nick), 0, server, level);
}

TEST(LinkSyncFilters, NicksFollowTheUnicodeRule) {
  // The bytes C3 89 are the capital E acute and fold to C3 A9, so a filter that folded ASCII
  // letters alone would leave this user in the list.
  const std::vector<NetworkUserView> users{filter_user("\xC3\x89lise", 7, UserLevel::User), // "Élise"
                                           filter_user("Mod", 7, UserLevel::Moderator),
                                           filter_user("Leechy", 8, UserLevel::Leech)};
  std::vector<ChannelMemberPair> pairs{{"#a", "Ann"}, {"#b", "BOB"}, {"#c", "ann"}, {"#d", "Cy"}};
  // Both "Ann" and "ann" go, in different channels: the nick alone decides, not the channel.
  remove_known_members(pairs, {"ann", "bob"});
  EXPECT_EQ(pairs, (std::vector<ChannelMemberPair>{{"#d", "Cy"}}));
  std::vector<NetworkUserView> entries = users;
  remove_known_entries(entries, {"\xC3\xA9lise", "leechy"});
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].name, "Mod");
  EXPECT_EQ(lowered_name_set(std::span<const NetworkUserView>(users)),
            (std::set<std::string>{"\xC3\xA9lise", "leechy", "mod"}));
}

TEST(LinkSyncFilters, InitialSyncCollections) {
  std::vector<LifecycleSnapshot> online(2);
  online[0].name = "Ann";
  online[0].account = AccountRef{1};
  online[1].name = "Guest";
  EXPECT_EQ(lowered_online_names(online), (std::set<std::string>{"ann", "guest"}));
  // Guest has no account set, so it counts as an online name but adds no id.
  EXPECT_EQ(registered_online_ids(online), std::set<AccountRef>{AccountRef{1}});
}

TEST(LinkSyncFilters, AChannelSnapshotFitsOnlyWithLinkNames) {
  const ChannelSyncEntry good{.name = "#Lobby",
                              .operators = {"ANN"},
                              .voices = {"bob"},
                              .members = {"ann", "Bob"}};
  // Keyed by folded nick, so the operator "ANN" and the member "Bob" have to be folded before they
  // are looked up.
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
    // The varied channel follows a good one, so one unfit name must reject the whole snapshot. An
    // empty snapshot fits.
    const std::vector<ChannelSyncEntry> snapshot{good, channel};
    EXPECT_EQ(channel_snapshot_fits(snapshot, levels), c.fits) << c.what;
  }
  EXPECT_TRUE(channel_snapshot_fits({}, levels));
}

} // namespace
} // namespace kestrum
