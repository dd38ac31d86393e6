// Server figures after the peer's sync: recorded for the server they come from only when
// its route runs through the link; a figure that does not read keeps the old one.

#include "links/inbound/server_stats_messages.hpp"

#include <string>

#include <gtest/gtest.h>

#include "server/links/inbound/inbound_handler_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace {

class ServerStatsMessagesTest : public InboundHandlerFixture {
protected:
  InboundVerdict stats(const std::string& payload, std::int32_t origin, bool initial) {
    InboundLinkContext link = context();
    InboundLinkMessage message{inbound_frame(214, payload), true, origin};
    return run_coro(io, [&]() -> boost::asio::awaitable<InboundVerdict> {
      co_return co_await handle_server_stats(std::move(link), initial, std::move(message));
    });
  }
};

TEST_F(ServerStatsMessagesTest, FiguresAreRecordedOnlyThroughTheServersRoute) {
  ASSERT_TRUE(runtime->registry().lock()->topology().add_remote_server("north", 20, "far.example"));
  EXPECT_EQ(stats("1 2 3 4", 20, true), InboundVerdict::Forward);
  ASSERT_TRUE(directory->link_stats(20, 5).has_value());
  EXPECT_EQ(directory->link_stats(20, 5)->files, 2);

  EXPECT_EQ(stats("5 x 7 8", 20, false), InboundVerdict::Forward);
  EXPECT_EQ(directory->link_stats(20, 5)->users, 5);
  EXPECT_EQ(directory->link_stats(20, 5)->files, 2) << "a figure that does not read";
  EXPECT_TRUE(lines.empty());

  EXPECT_EQ(stats("9 9 9 9", 12, false), InboundVerdict::Forward) << "east's server";
  EXPECT_EQ(stats("9 9 9 -1", 20, false), InboundVerdict::Forward) << "refused by the sink";
  EXPECT_EQ(lines_with("KESTRUM_SERVER_STATS_DEGRADED projection"), 2U);
  EXPECT_EQ(directory->link_stats(20, 5)->users, 5);
  EXPECT_EQ(stats("1 2 3", 20, false), InboundVerdict::Forward) << "unreadable: nothing to record";
  EXPECT_EQ(lines_with("KESTRUM_SERVER_STATS_DEGRADED projection"), 2U);
}

} // namespace
} // namespace kestrum::testing
