// The listener service over real loopback sockets, without accept tasks (no context):
// moving, keeping, refusing and shutting down, seen through what accepts connections.

#include "intake/open_nap_listener_service.hpp"

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"
#include "server/support/free_loopback_port.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class OpenNapListenerServiceTest : public ::testing::Test {
protected:
  std::uint16_t free_port() { return testing::free_loopback_port(io_); }
  static ListenerEndpoint loopback(std::uint16_t port) {
    return ListenerEndpoint{IpAddress::from_v4_number(0x7F000001), port};
  }
  bool accepts(std::uint16_t port) {
    tcp::socket socket(io_);
    boost::system::error_code error;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
    return !error;
  }
  std::vector<std::string> table() {
    std::vector<std::string> out;
    for (const ServedListener& entry :
         testing::run_coro(io_, [&] { return service_.entries(); })) {
      out.push_back(std::to_string(entry.endpoint.port()) + (entry.socket ? " bound" : "") +
                    entry.bind_failure);
    }
    return out;
  }
  // The plan's configured endpoints are its own endpoints here: no twins, no trap ports.
  std::expected<void, tcp::endpoint> apply(ListenerPlan plan) {
    std::vector<ListenerEndpoint> configured = plan.endpoints;
    return testing::run_coro(
        io_, [&] { return service_.apply(std::move(plan), std::move(configured)); });
  }
  void start(ListenerPlan plan) {
    std::vector<ListenerEndpoint> configured = plan.endpoints;
    testing::run_coro(io_, [&] { return service_.start(std::move(plan), std::move(configured)); });
  }
  std::vector<ListenerEndpoint> configured() {
    return testing::run_coro(io_, [&] { return service_.view(); }).configured;
  }

  asio::io_context io_;
  OpenNapListenerService service_{io_.get_executor(), std::nullopt, std::chrono::milliseconds(500)};
};

TEST_F(OpenNapListenerServiceTest, MovesKeepsAndRefusesEndpoints) {
  const std::uint16_t first = free_port();
  const std::uint16_t second = free_port();
  start(ListenerPlan{{loopback(first)}, {}});
  ASSERT_EQ(table(), std::vector<std::string>{std::to_string(first) + " bound"});
  // The same plan again binds nothing: the entry is the one there was.
  {
    const auto socket = [&] { return testing::run_coro(io_, [&] { return service_.entries(); })[0].socket; };
    const std::shared_ptr<ConnectionAcceptor> before = socket();
    EXPECT_TRUE(apply(ListenerPlan{{loopback(first)}, {}}));
    EXPECT_EQ(socket(), before);
  }

  // Moving the only endpoint: the new one serves, the old one no longer does.
  EXPECT_TRUE(apply(ListenerPlan{{loopback(second)}, {}}));
  EXPECT_EQ(table(), std::vector<std::string>{std::to_string(second) + " bound"});
  EXPECT_TRUE(accepts(second));
  EXPECT_FALSE(accepts(first));

  // A target another socket holds: the whole run is undone, the old endpoint serves on.
  tcp::acceptor taken(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t busy = taken.local_endpoint().port();
  const std::uint16_t spare = free_port();
  const auto refused = apply(ListenerPlan{{loopback(spare), loopback(busy)}, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().port(), busy);
  EXPECT_EQ(table(), std::vector<std::string>{std::to_string(second) + " bound"});
  EXPECT_TRUE(accepts(second));
  EXPECT_FALSE(accepts(spare));
  EXPECT_EQ(testing::run_coro(io_, [&] { return service_.plan(); }).endpoints,
            std::vector<ListenerEndpoint>{loopback(second)});
  EXPECT_EQ(configured(), std::vector<ListenerEndpoint>{loopback(second)});

  // The same endpoint as best effort: kept as failed, with its line, and the plan holds.
  testing::CapturedLines lines;
  EXPECT_TRUE(apply(ListenerPlan{{loopback(busy), loopback(second)}, {loopback(busy)}}));
  EXPECT_EQ(table(), (std::vector<std::string>{std::to_string(busy) + "OPENNAP_BIND_FAILED",
                                               std::to_string(second) + " bound"}));
  EXPECT_EQ(lines.lines, std::vector<std::string>{
                             "KESTRUM_OPENNAP_LISTENER_DEGRADED best-effort-bind endpoint=127.0.0.1:" +
                             std::to_string(busy) + "\n"});
}

// A start serves what it can and names what it cannot: a configured port another socket
// holds as failed, a best-effort one as degraded; the free port serves.
TEST_F(OpenNapListenerServiceTest, AStartNamesThePortsItCannotServe) {
  tcp::acceptor taken(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::acceptor taken_too(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t busy = taken.local_endpoint().port();
  const std::uint16_t busy_extra = taken_too.local_endpoint().port();
  const std::uint16_t free = free_port();
  testing::CapturedLines lines;
  start(ListenerPlan{{loopback(busy), loopback(free), loopback(busy_extra)}, {loopback(busy_extra)}});
  EXPECT_EQ(table(), (std::vector<std::string>{std::to_string(busy) + "OPENNAP_BIND_FAILED",
                                               std::to_string(free) + " bound",
                                               std::to_string(busy_extra) + "OPENNAP_BIND_FAILED"}));
  EXPECT_TRUE(accepts(free));
  EXPECT_EQ(lines.without_line_ends(),
            (std::vector<std::string>{
                "KESTRUM_OPENNAP_LISTENER_BIND_FAILED address=127.0.0.1 port=" + std::to_string(busy) +
                    " error=" + std::make_error_code(std::errc::address_in_use).message(),
                "KESTRUM_OPENNAP_LISTENER_DEGRADED best-effort-bind endpoint=127.0.0.1:" +
                    std::to_string(busy_extra)}));
}

// A configured port held at the start is bound by the next apply once it is free, and
// while it is still held that apply is refused: its failed entry is never taken as served.
TEST_F(OpenNapListenerServiceTest, AFailedEntryIsBoundAgainByTheNextApply) {
  auto taken = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t busy = taken->local_endpoint().port();
  const std::uint16_t free = free_port();
  const ListenerPlan plan{{loopback(free), loopback(busy)}, {}};
  start(plan);
  ASSERT_EQ(table(), (std::vector<std::string>{std::to_string(free) + " bound",
                                               std::to_string(busy) + "OPENNAP_BIND_FAILED"}));
  const auto still_held = apply(plan);
  ASSERT_FALSE(still_held);
  EXPECT_EQ(still_held.error().port(), busy);
  EXPECT_EQ(table(), (std::vector<std::string>{std::to_string(free) + " bound",
                                               std::to_string(busy) + "OPENNAP_BIND_FAILED"}));
  taken.reset();
  EXPECT_TRUE(apply(plan));
  EXPECT_EQ(table(), (std::vector<std::string>{std::to_string(free) + " bound",
                                               std::to_string(busy) + " bound"}));
  EXPECT_TRUE(accepts(busy));
  EXPECT_TRUE(accepts(free));
}

TEST_F(OpenNapListenerServiceTest, DuringTheShutdownAPlanIsOnlyStored) {
  const std::uint16_t first = free_port();
  const std::uint16_t second = free_port();
  start(ListenerPlan{{loopback(first)}, {}});
  testing::run_coro(io_, [&] { return service_.begin_close(); });
  EXPECT_TRUE(apply(ListenerPlan{{loopback(second)}, {}}));
  EXPECT_EQ(table(), std::vector<std::string>{std::to_string(first) + " bound"});
  EXPECT_FALSE(accepts(second));
  EXPECT_EQ(testing::run_coro(io_, [&] { return service_.plan(); }).endpoints,
            std::vector<ListenerEndpoint>{loopback(second)});

  // The drain takes every entry out and closes its socket; a second finds nothing.
  testing::run_coro(io_, [&] { return service_.drain(std::chrono::seconds(1)); });
  EXPECT_TRUE(table().empty());
  EXPECT_FALSE(accepts(first));
  testing::run_coro(io_, [&] { return service_.drain(std::chrono::seconds(1)); });
}

// An accept task's stand-in: one that ends once its stop watch is set, or one that
// ignores it and would wait for an hour.
asio::awaitable<void> listener_task_stand_in(std::shared_ptr<ConnectionStopWatch> stop,
                                             bool heeds_stop) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (heeds_stop) {
    WatchSubscription<bool> subscription = stop->subscribe(executor);
    while (!stop->get() && co_await subscription.changed()) {
    }
    co_return;
  }
  asio::steady_timer never(executor, std::chrono::hours(1));
  co_await never.async_wait(asio::use_awaitable);
}

TEST_F(OpenNapListenerServiceTest, AStoppedTaskEndsOrIsAbortedAtItsLimit) {
  struct Case {
    const char* name;
    bool heeds_stop;
    std::chrono::milliseconds limit;
    bool aborted;
  };
  // The heeding task gets a long limit: it must end on its stop, not on the limit.
  const Case cases[] = {{"heeds its stop", true, std::chrono::seconds(30), false},
                        {"ignores its stop", false, std::chrono::milliseconds(50), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedListener entry;
    entry.stop = std::make_shared<ConnectionStopWatch>(false);
    entry.task = spawn_task(io_.get_executor(), "listener-stand-in",
                            listener_task_stand_in(entry.stop, c.heeds_stop));
    testing::run_coro(io_, [&] { return stop_served_listener(entry, c.limit); });
    const TaskOutcome<void> outcome = testing::run_coro(io_, [&] { return entry.task->join(); });
    EXPECT_EQ(!outcome && outcome.error().cancelled, c.aborted);
    EXPECT_TRUE(entry.stop->get());
  }
}

} // namespace
} // namespace kestrum
