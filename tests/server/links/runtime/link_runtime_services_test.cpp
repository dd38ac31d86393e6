// The link runtime's small services: the linked-server listing matches stored servers
// against the publication table and reads their links' figures; registered rows reach
// the merge task only through a command handler; a reported point balance is applied
// through the inbound sink before the receiver goes on.

#include "links/runtime/link_runtime_services.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "delivery/network_user_directory.hpp"
#include "links/link_event_sinks.hpp"
#include "persistence/secret_bytes.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace {

namespace asio = boost::asio;

class LinkRuntimeServicesTest : public LinkRuntimeFixture {
protected:
  void use_sink(LinkSinkHandles handles) {
    handles.pool = &pool;
    inbound = std::make_shared<LinkInboundSink>(std::move(handles), runtime_test_identity(),
                                                LinkRuntimeSettings{});
    runtime = make_runtime(runtime_test_identity());
  }

  std::vector<LinkedServerListing> listing() {
    return run_coro(io, [this] { return linked_server_presence(runtime); });
  }

  BlockingPool pool{1};
  std::shared_ptr<NetworkUserDirectory> directory = std::make_shared<NetworkUserDirectory>();
};

// peer.example linked under generation 4 as server 31, and BEHIND.example:9000 behind it.
void publish_listing_network(ServerLinkRuntime& runtime) {
  runtime.with_publications([](ServerPublicationTable& table) {
    ASSERT_TRUE(table.install_link_publication("peer.example", 4,
                                               runtime_test_publication("peer.example", 31, 7)));
    ServerPublication behind = runtime_test_publication("BEHIND.example", 40, 31);
    behind.port = 9000;
    ASSERT_TRUE(table.add_further_publication("peer.example", behind));
  });
}

TEST_F(LinkRuntimeServicesTest, TheListingShowsStoredServersTheNetworkKnowsWithTheirFigures) {
  insert({.host = "peer.example", .port = 8888});
  insert({.host = "behind.example", .port = 9000});
  insert({.host = "behind.example", .port = 9001}); // behind, but not at this port
  insert({.host = "absent.example", .port = 8888});
  directory->set_link_route(LinkRoute{31, "peer.example", "", 4, kLinkRouteUtf8});
  ASSERT_EQ(directory->update_link_stats(31, 4, {.users = 90, .third = 100, .flag = 1}), 1);

  publish_listing_network(*runtime);
  EXPECT_TRUE(listing().empty()) << "without the inbound sink's directory nothing is listed";

  use_sink(LinkSinkHandles{.network_users = directory});
  publish_listing_network(*runtime);
  EXPECT_EQ(listing(), (std::vector<LinkedServerListing>{
                           {"behind.example", 0, 0, 9000, false, false},
                           {"peer.example", 90, 100, 8888, true, true},
                       }));
}

TEST_F(LinkRuntimeServicesTest, RegisteredRowsNeedACommandHandlerAndTheMergeWork) {
  const auto three = [] { return std::vector<RegisteredAccountRow>(3); };
  start_registered_merge(runtime, 20, three());
  const std::string unavailable =
      "KESTRUM_SERVER_LINK_SYNC_DEGRADED error_id=registered-merge-unavailable count=3\n";
  EXPECT_EQ(lines, std::vector<std::string>{unavailable});

  std::vector<std::pair<std::int32_t, std::size_t>> merged;
  const RegisteredMergeRunner merge = [&merged](std::shared_ptr<LinkCommandHandler> handler,
                                                std::int32_t server,
                                                std::vector<RegisteredAccountRow> rows)
      -> asio::awaitable<void> {
    EXPECT_NE(handler, nullptr);
    merged.emplace_back(server, rows.size());
    co_return;
  };
  runtime->set_registered_merge_runner(merge);
  start_registered_merge(runtime, 20, three());
  io.run();
  EXPECT_TRUE(merged.empty()) << "a runtime without a command handler merges nothing";
  EXPECT_EQ(lines, (std::vector<std::string>{unavailable, unavailable}));

  lines.clear();
  command_handler = std::make_shared<LinkCommandHandler>(LinkSinkHandles{});
  runtime = make_runtime(runtime_test_identity());
  start_registered_merge(runtime, 20, three());
  EXPECT_EQ(lines, std::vector<std::string>{unavailable}) << "no merge work registered yet";
  runtime->set_registered_merge_runner(merge);
  start_registered_merge(runtime, 20, three());
  io.restart();
  io.run();
  EXPECT_EQ(merged, (std::vector<std::pair<std::int32_t, std::size_t>>{{20, 3}}));
}

} // namespace
} // namespace kestrum::testing
