// The sections of the status views: the linked and guild network totals with their
// completeness flags and peaks, and the users per level.

#include "service/network_status_totals.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "observability/counters.hpp"

#include "runtime/session_runtime.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

// A guild whose peer table lists the given peers.
class ListedGuildPeers final : public GuildService {
public:
  std::vector<GuildPeerFigures> live_peer_figures() const override { return peers; }
  std::vector<GuildPeerFigures> peers;
};

LinkStats reported_link(std::uint64_t generation, std::int32_t users, std::int32_t files,
                   std::int64_t bytes, std::int32_t servers) {
  return LinkStats{generation, bytes, users, files, servers};
}

TEST(NetworkStatusTotals, FiguresAddSaturatingAndAreClampedToTheSignedMaximum) {
  const std::uint64_t max = ~std::uint64_t{0};
  EXPECT_EQ(add_status_figures(2, 3), 5U);
  EXPECT_EQ(add_status_figures(kStatusFigureCeiling, 1), kStatusFigureCeiling);
  EXPECT_EQ(add_status_figures(max, max), kStatusFigureCeiling);
  // Share figures add each of the three on its own.
  EXPECT_EQ(add_status_figures(NetworkShareFigures{1, max, kStatusFigureCeiling - 1},
                               NetworkShareFigures{2, 1, 1}),
            (NetworkShareFigures{3, kStatusFigureCeiling, kStatusFigureCeiling}));
}

TEST(NetworkStatusTotals, LinkedNetworkSumsEveryLinkAndTheLocalSample) {
  LinkStatsTable table;
  table.record(4, reported_link(1, 10, 100, 1000, 2));
  table.record(7, reported_link(1, -1, 50, -1, 0)); // users and bytes not reported, no servers
  ActivityHistory peaks;
  const LocalSample local{3, 30, 300};

  const LinkedNetworkSection section = linked_network_totals(&table, 2, local, &peaks, "hub");
  EXPECT_EQ(section.connected_links, 2U);
  EXPECT_EQ(section.local_name, "hub");
  EXPECT_EQ(section.local, local);
  EXPECT_EQ(section.totals.users, 13U);
  EXPECT_EQ(section.totals.files, 180U);
  EXPECT_EQ(section.totals.bytes, 1300U);
  EXPECT_FALSE(section.servers_complete);
  EXPECT_EQ(section.servers, 2U);
  EXPECT_EQ(section.links,
            (std::vector<LinkedServerFigures>{{4, {10, 100, 1000}}, {7, {0, 50, 0}}}));
  EXPECT_EQ(section.peaks.users, 13U);
  EXPECT_EQ(section.peaks.files, 180U);
  EXPECT_EQ(section.peaks.bytes, 1300U);

  // Once every link reports its servers the count is complete; huge figures clamp.
  table.record(7, reported_link(1, 5, 0, std::numeric_limits<std::int64_t>::max(), 3));
  const LinkedNetworkSection second = linked_network_totals(&table, 2, local, &peaks, "hub");
  EXPECT_TRUE(second.servers_complete);
  EXPECT_EQ(second.servers, 5U);
  EXPECT_EQ(second.totals.bytes, kStatusFigureCeiling);
  EXPECT_EQ(second.peaks.bytes, kStatusFigureCeiling);
}

TEST(NetworkStatusTotals, NetworkPeaksNeverGoDownAndIncompleteSumsOnlyReadThem) {
  LinkStatsTable table;
  table.record(1, reported_link(1, 40, 400, 4000, 1));
  ActivityHistory peaks;
  (void)linked_network_totals(&table, 1, LocalSample{10, 10, 10}, &peaks, "hub");

  table.record(1, reported_link(1, 5, 5, 5, 1)); // the network shrinks
  const LinkedNetworkSection smaller =
      linked_network_totals(&table, 1, LocalSample{1, 1, 1}, &peaks, "hub");
  EXPECT_EQ(smaller.totals.users, 6U);
  EXPECT_EQ(smaller.peaks.users, 50U);
  EXPECT_EQ(smaller.peaks.files, 410U);
  EXPECT_EQ(smaller.peaks.bytes, 4010U);
  // This server's own files and bytes rise into the same store, never going down.
  EXPECT_EQ(peaks.local_files_peak.load(), 10U);
  EXPECT_EQ(peaks.local_shared_bytes_peak.load(), 10U);

  // Without this server's figures the sums are partial: the peaks are shown, not raised.
  table.record(1, reported_link(1, 900, 900, 900, 1));
  const LinkedNetworkSection partial =
      linked_network_totals(&table, 1, std::nullopt, &peaks, "hub");
  EXPECT_EQ(partial.totals.users, 900U);
  EXPECT_EQ(partial.peaks.users, 50U);
  EXPECT_EQ(peaks.network_users_peak.load(), 50U);
}

TEST(NetworkStatusTotals, WithoutLinksTheSectionHoldsTheLocalServerAlone) {
  ActivityHistory peaks;
  const LinkedNetworkSection section =
      linked_network_totals(nullptr, 0, LocalSample{2, 20, 200}, &peaks, "hub");
  EXPECT_TRUE(section.links.empty());
  EXPECT_FALSE(section.servers_complete);
  EXPECT_EQ(section.servers, 0U);
  EXPECT_EQ(section.totals.users, 2U);
  EXPECT_EQ(section.totals.bytes, 200U);
  EXPECT_EQ(section.peaks.users, 2U);
}

TEST(NetworkStatusTotals, GuildTotalsCountOnlyWhenEveryPeerReported) {
  EXPECT_FALSE(guild_network_totals(nullptr, std::nullopt, nullptr, "hub").has_value());

  ListedGuildPeers guild;
  ActivityHistory peaks;
  const LocalSample local{1, 10, 0};
  // No peer: both totals complete (vacuously), the local figures alone, and the peaks
  // never below them; without this server's figures no peak is raised.
  EXPECT_EQ(guild_network_totals(&guild, std::nullopt, &peaks, "hub")->peak_users, 0U);
  std::optional<GuildNetworkSection> alone = guild_network_totals(&guild, local, &peaks, "hub");
  ASSERT_TRUE(alone.has_value());
  EXPECT_TRUE(alone->users_complete);
  EXPECT_EQ(alone->users, 1U);
  EXPECT_EQ(alone->peak_users, 1U);
  EXPECT_EQ(alone->peak_files, 10U);

  guild.peers = {{"north", 4, 40}, {"south", std::nullopt, 60}};
  std::optional<GuildNetworkSection> section = guild_network_totals(&guild, local, &peaks, "hub");
  ASSERT_TRUE(section.has_value());
  EXPECT_EQ(section->local_name, "hub");
  EXPECT_EQ(section->peers, guild.peers);
  EXPECT_FALSE(section->users_complete);
  EXPECT_TRUE(section->files_complete);
  EXPECT_EQ(section->files, 110U);
  EXPECT_EQ(section->peak_files, 110U);
  EXPECT_EQ(section->peak_users, 1U) << "an incomplete total raises no peak";

  guild.peers = {{"north", 2, 20}};
  section = guild_network_totals(&guild, local, &peaks, "hub");
  ASSERT_TRUE(section.has_value());
  EXPECT_TRUE(section->users_complete);
  EXPECT_EQ(section->users, 3U);
  EXPECT_EQ(section->files, 30U);
  EXPECT_EQ(section->peak_users, 3U);
  EXPECT_EQ(section->peak_files, 110U) << "the guild file peak never goes down";
}

TEST(NetworkStatusTotals, UsersPerLevelCountEachUserOnceAtItsLevel) {
  EXPECT_FALSE(count_users_by_level(nullptr).present);

  RegistryHarness harness;
  // The shutdown closes the share catalogue while status samples still run: a count of
  // levels must not read share figures.
  const auto shares = std::make_shared<FakeShareSource>();
  ASSERT_TRUE(harness.registry->install_share_count_source(shares));
  harness.login({.name = "alice", .account = test_account(1)});
  harness.login({.name = "alice", .account = test_account(1), .address = "198.51.100.8"}); // a second terminal
  harness.login({.name = "mod", .level = UserLevel::Moderator});
  harness.login({.name = "Console", .level = UserLevel::Console});
  harness.login({.name = "leech", .level = UserLevel::Leech, .advertised = Ipv4Octets{192, 0, 2, 1}});

  const UsersByLevel levels = count_users_by_level(harness.registry.get());
  EXPECT_TRUE(levels.present);
  EXPECT_EQ(levels.counts, (std::array<std::uint64_t, kUserLevelCount>{1, 1, 1, 0, 0, 1}));
  EXPECT_TRUE(shares->asked.empty());
}

TEST(NetworkStatusTotals, LevelNamesComeFromTheSharedTableOrTheDefaults) {
  EXPECT_EQ(snapshot_level_names(nullptr), default_level_names());
  const std::vector<std::string> configured{"Guest", "Member"};
  const auto table = UserLevelNames::from_names(configured);
  const LevelNameSet names = snapshot_level_names(table.get());
  EXPECT_EQ(names[0], "Guest");
  EXPECT_EQ(names[1], "Member");
  EXPECT_EQ(names[5], "Console");
}

} // namespace
} // namespace kestrum
