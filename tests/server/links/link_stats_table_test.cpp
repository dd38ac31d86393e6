#include "links/link_stats_table.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LinkStatsTable, PeerStatsBelongToTheirGeneration) {
  LinkStatsTable table;
  table.record(4, LinkStats{.generation = 2, .bytes = 100, .users = 3, .files = 7, .servers = 1});
  table.record(5, LinkStats{.generation = 1, .bytes = 100, .users = -1, .files = 7, .servers = 1});
  EXPECT_EQ(link_peer_stats(table, 4, 2), (LinkPeerStats{3, 7, 100}));
  EXPECT_EQ(link_peer_stats(table, 4, 1), std::nullopt) << "an older generation";
  EXPECT_EQ(link_peer_stats(table, 5, 1), std::nullopt) << "users not reported";
  EXPECT_EQ(link_peer_stats(table, 6, 1), std::nullopt);
  table.remove(4);
  EXPECT_EQ(link_peer_stats(table, 4, 2), std::nullopt);
}

TEST(LinkStatsTable, ServerCountSum) {
  LinkStatsTable table;
  EXPECT_EQ(sum_link_server_counts(table), (LinkServerCountSum{false, 0}));
  table.record(1, LinkStats{.servers = 3});
  table.record(2, LinkStats{.servers = 0});
  table.record(3, LinkStats{.servers = 5});
  EXPECT_EQ(sum_link_server_counts(table), (LinkServerCountSum{false, 3}));
  table.record(2, LinkStats{.servers = 2});
  EXPECT_EQ(sum_link_server_counts(table), (LinkServerCountSum{true, 10}));
}

} // namespace
} // namespace kestrum
