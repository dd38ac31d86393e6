// Two operators ask for a link to the same stored server at once: the store is read on
// the blocking-work pool, so both requests are past their look-ups before either
// reserves; the reservation decides, and only one dial starts.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"

namespace kestrum::testing {
namespace link_connect_race_test {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> ask(std::shared_ptr<ServerLinkRuntime> runtime, std::string target,
                          std::vector<LinkRequestOutcome>* outcomes) {
  auto connecting = runtime->connect_linked_server(std::move(target));
  outcomes->push_back(co_await std::move(connecting));
}

class LinkConnectRaceTest : public LinkRuntimeFixture {
protected:
  LinkConnectRaceTest() {
    ServerLinkRuntimeParts parts;
    parts.executor = io.get_executor();
    parts.registry = LinkRegistryConfig{7, 2048, {}};
    parts.identity = runtime_test_identity();
    parts.store = store;
    parts.passwords = store;
    parts.endpoint = AdvertisedLinkEndpoint{"hub.example", 8888};
    parts.pool = &pool;
    runtime = std::make_shared<ServerLinkRuntime>(std::move(parts));
    runtime->install_self_handle(runtime);
  }

  BlockingPool pool{2};
};

TEST_F(LinkConnectRaceTest, OfTwoRequestsAtOnceOneStartsTheDialAndTheOtherFindsItLinking) {
  insert(StoredLinkedServer{.host = "peer-a", .port = 8888});
  std::vector<std::uint64_t> dialled;
  runtime->set_on_demand_link_runner(
      [&dialled](std::shared_ptr<ServerLinkRuntime>, OnDemandLinkStart start) -> asio::awaitable<void> {
        // The dial keeps its reservation: it is still linking.
        dialled.push_back(start.generation);
        co_return;
      });
  std::vector<LinkRequestOutcome> outcomes;
  for (const char* target : {"peer-a", "PEER-A:8888"}) {
    asio::co_spawn(io, ask(runtime, target, &outcomes), asio::detached);
  }
  io.run();

  ASSERT_EQ(outcomes.size(), 2U);
  std::ranges::sort(outcomes);
  EXPECT_EQ(outcomes, (std::vector<LinkRequestOutcome>{LinkRequestOutcome::Requested,
                                                       LinkRequestOutcome::AlreadyLinked}));
  ASSERT_EQ(dialled.size(), 1U);
  auto guard = runtime->registry().lock();
  EXPECT_NE(guard->reservation("peer-a"), nullptr);
  guard->cancel_reservation("peer-a", dialled.front());
}

} // namespace
} // namespace link_connect_race_test
} // namespace kestrum::testing
