// One live status sample: what it reads from the registry, the link runtime, the share
// catalogue and the guild, and what it shows when a part is missing.

#include "service/live_status_snapshot.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "observability/counters.hpp"

#include "async/blocking_pool.hpp"
#include "links/link_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/service/running_share_catalogue.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

// A link runtime with a fixed number of links and a statistics table.
class CountedLinks final : public LinkRuntime {
public:
  std::uint64_t connected_link_count() const override { return links; }
  std::shared_ptr<const LinkStatsTable> link_stats() const override { return stats; }
  std::uint64_t links = 0;
  std::shared_ptr<LinkStatsTable> stats = std::make_shared<LinkStatsTable>();
};

class PeeredGuild final : public GuildService {
public:
  std::vector<GuildPeerFigures> live_peer_figures() const override { return peers; }
  std::vector<GuildPeerFigures> peers;
};

class LiveStatusSnapshotTest : public ::testing::Test {
protected:
  LiveStatusSnapshot sample() {
    return testing::run_coro(io, [&] { return live_status_snapshot(sources); });
  }

  asio::io_context io;
  BlockingPool pool{2};
  RegistryHarness harness;
  LiveStatusSources sources;
};

TEST_F(LiveStatusSnapshotTest, WithoutSharesLinksOrGuildEverySectionIsStillBuilt) {
  harness.login({.name = "alice", .account = test_account(1)});
  harness.login({.name = "alice", .account = test_account(1), .address = "198.51.100.8"});
  harness.login({.name = "bob", .level = UserLevel::Moderator});
  sources.registry = harness.registry;
  sources.peaks = std::make_shared<ActivityHistory>();
  sources.server_name = "hub.example";
  sources.pool = &pool;

  const LiveStatusSnapshot snapshot = sample();
  EXPECT_FALSE(snapshot.local_totals_present);
  EXPECT_EQ(snapshot.online_users, 2U);
  EXPECT_EQ(snapshot.connected_links, 0U);
  EXPECT_TRUE(snapshot.users_by_level.present);
  EXPECT_EQ(snapshot.users_by_level.counts[1], 1U);
  EXPECT_EQ(snapshot.users_by_level.counts[2], 1U);
  EXPECT_EQ(snapshot.level_names, default_level_names());
  EXPECT_EQ(snapshot.linked_network.connected_links, 0U);
  EXPECT_EQ(snapshot.linked_network.local_name, "hub.example");
  EXPECT_FALSE(snapshot.linked_network.local.has_value());
  EXPECT_TRUE(snapshot.linked_network.links.empty());
  EXPECT_EQ(snapshot.linked_network.totals.users, 0U);
  EXPECT_EQ(snapshot.linked_network.peaks.users, 0U) << "no local sample raises no peak";
  EXPECT_FALSE(snapshot.guild_network.has_value());

  // Nothing at all to read still gives a sample.
  const LiveStatusSnapshot empty =
      testing::run_coro(io, [] { return live_status_snapshot(LiveStatusSources{}); });
  EXPECT_EQ(empty.online_users, 0U);
  EXPECT_FALSE(empty.users_by_level.present);
}

TEST_F(LiveStatusSnapshotTest, LinksAndGuildPeersAddUpWithTheRunningCatalogue) {
  harness.login({.name = "alice", .account = test_account(1)});
  auto links = std::make_shared<CountedLinks>();
  links->links = 2;
  links->stats->record(1, LinkStats{1, 500, 5, 50, 1});
  links->stats->record(2, LinkStats{1, 700, 7, 70, 2});
  auto guild = std::make_shared<PeeredGuild>();
  guild->peers = {{"north", 4, 40}, {"south", 6, std::nullopt}};
  sources.registry = harness.registry;
  sources.link_runtime = links;
  sources.guild = guild;
  sources.peaks = std::make_shared<ActivityHistory>();
  sources.server_name = "hub.example";
  sources.pool = &pool;

  testing::ScratchDir dir;
  ShareCatalogueInputs inputs = testing::scratch_share_catalogue_inputs(dir, io.get_executor(), pool);
  std::vector<LiveStatusSnapshot> samples;
  // One coroutine: the running writer keeps the io_context busy until its shutdown.
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    std::shared_ptr<ShareCatalogue> catalogue =
        co_await testing::start_test_share_catalogue(std::move(inputs));
    if (!catalogue) {
      co_return;
    }
    sources.catalogue = catalogue;
    EXPECT_TRUE(co_await testing::count_session_shares(*catalogue, io.get_executor(), 1, 2, 20));
    samples.push_back(co_await live_status_snapshot(sources));

    links->stats->record(2, LinkStats{1, 100, 1, 10, 2}); // the network shrinks
    samples.push_back(co_await live_status_snapshot(sources));

    co_await testing::shut_down_test_share_catalogue(catalogue, pool);
    samples.push_back(co_await live_status_snapshot(sources)); // totals unreadable
  });
  ASSERT_EQ(samples.size(), 3U);

  const LiveStatusSnapshot& first = samples[0];
  EXPECT_TRUE(first.local_totals_present);
  EXPECT_EQ(first.connected_links, 2U);
  EXPECT_EQ(first.linked_network.local, (LocalSample{1, 2, 20}));
  EXPECT_EQ(first.linked_network.totals.users, 13U);
  EXPECT_EQ(first.linked_network.totals.files, 122U);
  EXPECT_EQ(first.linked_network.totals.bytes, 1220U);
  EXPECT_TRUE(first.linked_network.servers_complete);
  EXPECT_EQ(first.linked_network.servers, 3U);
  EXPECT_EQ(first.linked_network.peaks.users, 13U);
  ASSERT_TRUE(first.guild_network.has_value());
  EXPECT_TRUE(first.guild_network->users_complete);
  EXPECT_FALSE(first.guild_network->files_complete);
  EXPECT_EQ(first.guild_network->users, 11U);
  EXPECT_EQ(first.guild_network->peak_users, 11U);

  // The sample raised the catalogue's figures into the one store of peaks: the realtime
  // committed-files peak and the statistics replies read them there.
  EXPECT_EQ(sources.peaks->local_files_peak.load(), 2U);
  EXPECT_EQ(sources.peaks->local_shared_bytes_peak.load(), 20U);

  const LiveStatusSnapshot& smaller = samples[1];
  EXPECT_EQ(smaller.linked_network.totals.users, 7U);
  EXPECT_EQ(smaller.linked_network.peaks.users, 13U);
  EXPECT_EQ(smaller.linked_network.peaks.bytes, 1220U);

  const LiveStatusSnapshot& closed = samples[2];
  EXPECT_FALSE(closed.local_totals_present);
  EXPECT_FALSE(closed.linked_network.local.has_value());
  EXPECT_EQ(closed.online_users, 1U);
  EXPECT_EQ(closed.linked_network.peaks.users, 13U);
}

TEST_F(LiveStatusSnapshotTest, TotalsReadWithoutARegistryGiveNoLocalSample) {
  testing::ScratchDir dir;
  ShareCatalogueInputs inputs = testing::scratch_share_catalogue_inputs(dir, io.get_executor(), pool);
  sources.pool = &pool;
  std::optional<LiveStatusSnapshot> snapshot;
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    std::shared_ptr<ShareCatalogue> started =
        co_await testing::start_test_share_catalogue(std::move(inputs));
    if (!started) {
      co_return;
    }
    sources.catalogue = started;
    snapshot = co_await live_status_snapshot(sources);
    co_await testing::shut_down_test_share_catalogue(started, pool);
  });
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_TRUE(snapshot->local_totals_present);
  EXPECT_EQ(snapshot->online_users, 0U);
  EXPECT_FALSE(snapshot->linked_network.local.has_value());
}

} // namespace
} // namespace kestrum
