#include "links/sync/server_routes.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(LinkSyncBudget, UnitAndTotalFollowCapacityAndFrameSize) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  LinkRuntimeSettings settings;
  settings.sync_bans = false;
  settings.sync_blocks = true;
  const struct {
    std::uint64_t capacity;
    std::uint64_t payload;
    std::uint64_t unit;
    std::uint64_t total;
  } cases[] = {
      {0, 0, 4100, 16400},
      {1, 0, 4100, 16400},
      {65535, 10, 4096 + 4 * 65535, (4096 + 4 * 65535) * 14ULL},
      {70000, 10, 4096 + 4 * 65535, (4096 + 4 * 65535) * 14ULL},
      {10, kMax - 2, 4136, kMax}, // the frame size saturates, so does the product
      {10, kMax / 1000, 4136, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sync_budget(c.capacity, c.payload, settings),
              (SyncBudget{.unit = c.unit, .total = c.total, .sync_bans = false,
                          .sync_registered = true, .sync_blocks = true}))
        << c.capacity << " " << c.payload;
  }
}

TEST(LinkServerRoutes, OnlyTheRecordingLinkChangesStatisticsAndAliases) {
  NetworkUserDirectory directory;
  record_route(directory, 5, 1, "far.example", "far", 0x10);
  ASSERT_EQ(directory.route_for_link(5)->second_text, "far");

  // A server further along behind link 1: its first report, a plain one, starts its
  // figures, and only link 1 may change them.
  ASSERT_TRUE(apply_server_stats(directory, 5, 1, {.users = 2, .files = 1}, false));
  EXPECT_EQ(directory.link_stats(5, 1)->users, 2);
  ASSERT_TRUE(apply_server_stats(directory, 5, 1, {.users = 3, .files = 4, .bytes = 5, .third = 6}, true));
  EXPECT_EQ(apply_server_stats(directory, 5, 2, {.users = 9}, false),
            std::unexpected(LinkSinkError::InboundStatsProjection));
  EXPECT_EQ(apply_server_stats(directory, 5, 1, {.users = -1, .files = 9}, false),
            std::unexpected(LinkSinkError::InboundStatsProjection));
  EXPECT_EQ(directory.link_stats(5, 1)->users, 3);
  EXPECT_EQ(directory.link_stats(5, 1)->files, 4);

  EXPECT_EQ(set_route_alias(directory, 5, 2, "other"),
            std::unexpected(LinkSinkError::InboundServerAliasProjection));
  EXPECT_EQ(set_route_alias(directory, 6, 1, "nowhere"),
            std::unexpected(LinkSinkError::InboundServerAliasProjection));
  const std::uint64_t changes = directory.change_counter();
  ASSERT_TRUE(set_route_alias(directory, 5, 1, "far"));
  EXPECT_EQ(directory.change_counter(), changes); // the same alias
  ASSERT_TRUE(set_route_alias(directory, 5, 1, "renamed"));
  EXPECT_EQ(directory.route_for_link(5)->second_text, "renamed");

  // A server that moved: its route is recorded through the other link.
  EXPECT_EQ(directory.route_for_link(5)->flags, 0x10u) << "an alias keeps the flags";
  record_route(directory, 5, 2, "far.example", "moved", 0);
  EXPECT_EQ(directory.route_for_link(5)->link_id, 2);
  EXPECT_EQ(directory.route_for_link(5)->flags, 0u);
  EXPECT_GT(directory.change_counter(), changes);
}

TEST(LinkServerRoutes, AUserIsOnTheLinkItArrivedThrough) {
  NetworkUserDirectory directory;
  NetworkUserView user;
  user.name = "Ann";
  user.link_id = 3;
  user.link_slot = 9; // its home server, two servers away
  ASSERT_EQ(directory.upsert_remote_user(user, nullptr).outcome, RemoteUpsert::Outcome::Inserted);
  EXPECT_TRUE(user_on_link(directory, "ANN", 3));
  EXPECT_FALSE(user_on_link(directory, "ann", 9));
  EXPECT_FALSE(user_on_link(directory, "bob", 3));
}

} // namespace
} // namespace kestrum
