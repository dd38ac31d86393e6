/*
 * Exercises the memory of where an answer to a user must go back to. Routes without a file name
 * are pending and expire with a lifetime; routes with one are transfer records, limited in number
 * per target. The table is tested by itself first, then through record_return_route and the
 * departure calls, which decide what is stored and what is forgotten when a terminal leaves.
 */
#include "delivery/egress/return_routes.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/delivery/transfer_fixture.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// A return-route table on a clock the test moves.
struct RouteClock {
  // The table's clock reads this member through `this`, so a RouteClock must stay where it was
  // built: a copy would share a table that still reads the first object's time.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::shared_ptr<ReturnRouteTable> table = std::make_shared<ReturnRouteTable>([this] { return now; });
};

TEST(ReturnRoutes, PendingRoutesLiveForTheirLifetime) {
  // The lifetime is exclusive: a route 999 ms old is still found, one of exactly 1000 ms is not.
  for (const auto& [age, kept] : {std::pair{999ms, true}, std::pair{1000ms, false}}) {
    SCOPED_TRACE(age.count());
    RouteClock clock;
    ReturnRouteTable& table = *clock.table;
    table.record_pending("ann", "bob", LocalReturnRoute{}); // no lifetime yet: not kept
    EXPECT_EQ(table.pending_count(), 0U);
    table.install_lifetime(1000ms);
    table.record_pending("ann", "bob", RemoteReturnRoute{1, 2});
    clock.now += age;
    EXPECT_EQ(table.find_pending("ann", "bob", false).has_value(), kept);
    // The next recording sweeps what is as old as the lifetime.
    table.record_pending("cat", "dog", LocalReturnRoute{});
    // The first route and the new one when the first was still valid, otherwise the new one alone.
    // The lookup before, with false as its last argument, has removed nothing.
    EXPECT_EQ(table.pending_count(), kept ? 2U : 1U);
  }
}

TEST(ReturnRoutes, ATargetKeepsItsNewestTransferRecords) {
  ReturnRouteTable table;
  // file0 to file299 are recorded and the oldest are dropped. As file44 is the first survivor, 300
  // - 44 = 256 records remain.
  for (int i = 0; i < 300; ++i) {
    table.record_transfer("ann", "bob", "file" + std::to_string(i), LocalReturnRoute{}, std::nullopt);
  }
  EXPECT_EQ(table.transfer_count("ann"), ReturnRouteTable::kTransferRecordsPerTarget);
  EXPECT_FALSE(table.find_transfer("ann", "bob", "file43", false).has_value());
  EXPECT_TRUE(table.find_transfer("ann", "bob", "file44", false).has_value());
  // A replaced record becomes the newest and survives the next drop.
  table.record_transfer("ann", "bob", "file44", RemoteReturnRoute{3, 4}, std::nullopt);
  // The table is full again, so this recording drops the oldest record. Had file44 kept its old
  // place, it would be the one to go.
  table.record_transfer("ann", "bob", "one more", LocalReturnRoute{}, std::nullopt);
  // True as the last argument takes the record out with the lookup, which is why the next lookup
  // finds nothing.
  EXPECT_EQ(table.find_transfer("ann", "bob", "file44", true),
            std::optional<ReturnRoute>(RemoteReturnRoute{3, 4}));
  EXPECT_FALSE(table.find_transfer("ann", "bob", "file44", false).has_value());
}

TEST(ReturnRoutes, ADepartureForgetsItsTerminalsRecordsAndStaleLinks) {
  TransferWorld world;
  world.egress.return_routes().install_lifetime(60s);
  // Two terminals under one name, because a route to a user with a single terminal would not be
  // recorded at all.
  const TestTerminal ann_one = world.connect({.name = "ann", .account = test_account(1)});
  const TestTerminal ann_two = world.connect({.name = "ann", .account = test_account(1)});
  // Pending routes (direct browses) of both terminals and of a link.
  record_return_route(world.egress, "ann", LocalReturnRoute{ann_one.handle}, "sam", std::nullopt);
  record_return_route(world.egress, "ann", LocalReturnRoute{ann_two.handle}, "tom", std::nullopt);
  // Written straight into the table. Ann has no remote entry on this link, which is what makes the
  // transfer record for it below stale.
  world.egress.return_routes().record_pending("ann", "kim", RemoteReturnRoute{5, 6});
  ASSERT_EQ(world.egress.return_routes().pending_count(), 3U);
  record_return_route(world.egress, "ann", LocalReturnRoute{ann_one.handle}, "sam", "a.mp3");
  record_return_route(world.egress, "ann", LocalReturnRoute{ann_two.handle}, "sam", "b.mp3");
  world.egress.return_routes().record_transfer("ann", "sam", "c.mp3", RemoteReturnRoute{5, 6},
                                               std::nullopt);
  ASSERT_EQ(world.egress.return_routes().transfer_count("ann"), 3U);

  // The departing terminal's records go, and so does the link ann is no longer seen on.
  forget_return_routes(world.egress, "ANN", ann_one.handle);
  ReturnRouteTable& table = world.egress.return_routes();
  // Only b.mp3 is left: a.mp3 belonged to the departed terminal and c.mp3 to the stale link. "ANN"
  // matches "ann", as names are compared without regard to case.
  EXPECT_EQ(table.transfer_count("ann"), 1U);
  EXPECT_TRUE(table.find_transfer("ann", "sam", "b.mp3", false).has_value());
  EXPECT_FALSE(table.find_pending("ann", "sam", false).has_value());
  EXPECT_EQ(table.find_pending("ann", "tom", false),
            std::optional<ReturnRoute>(LocalReturnRoute{ann_two.handle}));
  // The pending route over the same stale link stays; unlike a transfer record it is not dropped
  // by the departure.
  EXPECT_TRUE(table.find_pending("ann", "kim", false).has_value());

  // The session guard's departure port forgets the same way.
  const std::shared_ptr<SessionDeparture> departure =
      departure_forgetting_return_routes(nullptr, world.egress);
  // Taking the session out is all the caller does; the routes of the second terminal have to go as
  // part of that call.
  ASSERT_TRUE(departure->take_session_out(ann_two.handle).has_value());
  EXPECT_EQ(table.transfer_count("ann"), 0U);
  EXPECT_FALSE(table.find_pending("ann", "tom", false).has_value());
}

TEST(ReturnRoutes, RoutesAreRecordedOnlyWhereTheAnswerCouldGoAstray) {
  TransferWorld world;
  world.egress.return_routes().install_lifetime(60s);
  const TestTerminal solo = world.connect({.name = "solo"});
  // With a single terminal the name already leads to the right place, so nothing is stored.
  record_return_route(world.egress, "solo", LocalReturnRoute{solo.handle}, "sam", std::nullopt);
  EXPECT_EQ(world.egress.return_routes().pending_count(), 0U);

  // One remote entry and no terminal here: the answer finds the user by name.
  world.add_remote("remo", 1, 10, kLinkRouteUtf8);
  record_return_route(world.egress, "remo", RemoteReturnRoute{1, 10}, "sam", "f.mp3");
  EXPECT_EQ(world.egress.return_routes().transfer_count("remo"), 0U);

  // The second terminal makes the name ambiguous: the answer to one could reach the other, so the
  // route is kept.
  const TestTerminal multi_one = world.connect({.name = "multi", .account = test_account(2)});
  (void)world.connect({.name = "multi", .account = test_account(2)});
  record_return_route(world.egress, "multi", LocalReturnRoute{multi_one.handle}, "sam",
                      std::nullopt);
  EXPECT_EQ(world.egress.return_routes().pending_count(), 1U);
}

} // namespace
} // namespace kestrum
