#include "links/link_stats_table.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LinkStatsTable, AnEntryPerLinkIdReplacedAndRemoved) {
  LinkStatsTable table;
  table.record(5, LinkStats{.generation = 1, .bytes = 100, .users = -1, .files = 7, .servers = 1});
  table.record(4, LinkStats{.generation = 1, .users = 2});
  table.record(4, LinkStats{.generation = 2, .bytes = 100, .users = 3, .files = 7, .servers = 1});
  using Entries = std::vector<std::pair<std::uint32_t, LinkStats>>;
  EXPECT_EQ(link_stats_entries(table),
            (Entries{{4, LinkStats{2, 100, 3, 7, 1}}, {5, LinkStats{1, 100, -1, 7, 1}}}))
      << "in link id order, the later report replacing the earlier";
  table.remove(4);
  table.remove(6);
  EXPECT_EQ(link_stats_entries(table), (Entries{{5, LinkStats{1, 100, -1, 7, 1}}}));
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
