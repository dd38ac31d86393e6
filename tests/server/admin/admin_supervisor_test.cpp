/*
 * Runs the administration supervisor on a real loopback listener and checks how it moves between
 * addresses and how it stops. The fixture hands it an open acceptor, a router, shared objects for
 * address, access and stop, and a function that opens further listeners. A test changes one of the
 * shared objects, then looks at tried_, the access snapshot, the captured log lines or a real HTTP
 * request to see the effect. The supervisor is spawned on io_, so it advances while run_coro
 * drives that context.
 */
#include "admin/admin_supervisor.hpp"

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "admin/admin_listener.hpp"
#include "async/task_handle.hpp"
#include "core/asio_ip_address.hpp"
#include "server/admin/socket_address.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

class AdminSupervisorTest : public ::testing::Test {
protected:
  // Port 0 lets the system choose a free port. The endpoint returned beside the acceptor holds the
  // chosen one, and access_ and address_ both start from it.
  AdminSupervisorTest() {
    auto first = listen_admin_address(io_.get_executor(), testing::address("127.0.0.1:0"));
    start_address_ = first.value().second;
    listener_.emplace(std::move(first->first));
    access_ = std::make_shared<AdminAccessState>(AdminAccess{false, AdminExposure::Loopback, start_address_});
    address_ = std::make_shared<AdminAddressWatch>(start_address_);
    router_.route("GET", "/ping", [](AdminRequest) -> asio::awaitable<AdminResponse> {
      co_return AdminResponse::text(200, "pong");
    });
    router_.route("GET", "/slow", [](AdminRequest) -> asio::awaitable<AdminResponse> {
      // Holds the request for an hour, so a client gets "late" only if the handler is left to
      // finish. as_tuple turns a cancelled wait into a value instead of an exception.
      asio::steady_timer hold(co_await asio::this_coro::executor, 1h);
      (void)co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return AdminResponse::text(200, "late");
    });
  }

  // Moves the listener and the router into the supervisor, so it can be called once per test; the
  // other inputs stay shared with the fixture. The opening function captures this, so the fixture
  // has to outlive the task.
  TaskHandle<AdminServerResult> start() {
    AdminSupervisorInputs inputs{std::move(*listener_),
                                 std::make_shared<const AdminRouter>(std::move(router_)),
                                 stop_,
                                 address_,
                                 access_,
                                 nullptr,
                                 [this](const tcp::endpoint& address)
                                     -> std::expected<std::pair<tcp::acceptor, tcp::endpoint>,
                                                      std::error_code> {
                                   // The address is noted before the check, so refused attempts
                                   // are in tried_ too. Only an exact match of address and port is
                                   // refused.
                                   tried_.push_back(address);
                                   if (taken_.contains(address)) {
                                     return std::unexpected(
                                         std::make_error_code(std::errc::address_in_use));
                                   }
                                   return listen_admin_address(io_.get_executor(), address);
                                 }};
    return spawn_task(io_.get_executor(), "admin-supervisor", run_admin_supervisor(std::move(inputs)));
  }

  // Waits (a few seconds at most) until `done` holds.
  static asio::awaitable<void> wait_for(std::function<bool()> done) {
    // 500 steps of 10 ms give about five seconds. Running out of them is not reported here; it is
    // left to the expectations after the call.
    for (int i = 0; i < 500 && !done(); ++i) {
      asio::steady_timer step(co_await asio::this_coro::executor, 10ms);
      co_await step.async_wait(asio::use_awaitable);
    }
  }

  // Gives "pong" for a complete answer, "refused" when the connection could not be made for
  // whatever reason, and otherwise the raw bytes received.
  asio::awaitable<std::string> ping(tcp::endpoint where) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [refused] = co_await socket.async_connect(where, asio::as_tuple(asio::use_awaitable));
    if (refused) {
      co_return "refused";
    }
    // Connection: close asks the server to end the connection after the answer, and that ends the
    // read below. The read reports end of file as an error, hence as_tuple there.
    const std::string_view request = "GET /ping HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::string reply;
    (void)co_await asio::async_read(socket, asio::dynamic_buffer(reply),
                                    asio::as_tuple(asio::use_awaitable));
    co_return reply.ends_with("pong") ? "pong" : reply;
  }

  // Declared first and so destroyed last, because the acceptor in listener_ must not outlive its
  // context.
  asio::io_context io_;
  std::optional<tcp::acceptor> listener_;
  tcp::endpoint start_address_;
  std::shared_ptr<AdminAccessState> access_;
  std::shared_ptr<AdminAddressWatch> address_;
  std::shared_ptr<AdminStopWatch> stop_ = std::make_shared<AdminStopWatch>(false);
  AdminRouter router_;
  std::vector<tcp::endpoint> tried_;
  std::set<tcp::endpoint> taken_;
};

TEST_F(AdminSupervisorTest, FollowsTheRequestedAddressAndFallsBack) {
  testing::CapturedLines lines;
  const auto supervisor = start();
  const unsigned short port = start_address_.port();
  const auto any = tcp::endpoint(asio::ip::address_v4::any(), port);
  testing::run_coro(io_, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await ping(start_address_), "pong");

    // Loopback to lan: the exposure follower asks for 0.0.0.0 with the same port.
    follow_admin_exposure(AdminAddressControl{access_, address_, false}, false, AdminExposure::Lan);
    const std::function<bool()> tried_one = [&] { return !tried_.empty(); };
    co_await wait_for(tried_one);
    // The first listener was handed over already open, so its address is not in the list.
    EXPECT_EQ(tried_, std::vector<tcp::endpoint>{any});
    EXPECT_EQ(access_->snapshot().address, any);
    std::string answer;
    // tried_ is filled before the new listener is open, so early connections can fail and the
    // request is repeated.
    for (int i = 0; i < 100 && answer != "pong"; ++i) {
      answer = co_await ping(start_address_);
    }
    EXPECT_EQ(answer, "pong") << "0.0.0.0 takes loopback peers too";
    EXPECT_TRUE(lines.lines.empty());

    // The same address again: nothing moves.
    address_->set(any);
    // There is no condition to wait for when nothing should happen, so the supervisor simply gets
    // 50 ms in which it could react.
    asio::steady_timer settle(co_await asio::this_coro::executor, 50ms);
    co_await settle.async_wait(asio::use_awaitable);
    EXPECT_EQ(tried_.size(), 1u);

    // A taken address: back to the previous one, which says so.
    const auto taken = testing::address("192.0.2.1:1");
    taken_.insert(taken);
    lines.lines.clear();
    address_->set(taken);
    const std::function<bool()> two_lines = [&] { return lines.lines.size() >= 2; };
    co_await wait_for(two_lines);
    EXPECT_EQ(lines.lines,
              (std::vector<std::string>{"KESTRUM_ADMIN_REBIND_DEGRADED address=192.0.2.1:1 error=" +
                                            std::make_error_code(std::errc::address_in_use).message() + "\n",
                                        "KESTRUM_ADMIN_REBIND_DEGRADED opened=0.0.0.0:" +
                                            std::to_string(port) + "\n"}));
    EXPECT_EQ(access_->snapshot().address, any);

    // Loopback asked while taken, after 0.0.0.0: never back to 0.0.0.0, a free loopback
    // port instead.
    taken_.insert(start_address_);
    lines.lines.clear();
    address_->set(start_address_);
    const std::function<bool()> moved = [&] { return access_->snapshot().address != any; };
    co_await wait_for(moved);
    const tcp::endpoint recovered = access_->snapshot().address;
    EXPECT_EQ(recovered.address(), asio::ip::make_address("127.0.0.1"));
    EXPECT_NE(recovered.port(), 0);
    EXPECT_NE(recovered.port(), port);
    EXPECT_EQ(tried_.back(), testing::address("127.0.0.1:0"));
    EXPECT_EQ(lines.lines.size(), 2u);
    EXPECT_EQ(lines.lines.back(), "KESTRUM_ADMIN_REBIND_DEGRADED opened=" +
                                      socket_address_text(recovered) + "\n");
    EXPECT_EQ(co_await ping(recovered), "pong");

    stop_->set(true);
    // The outer value says that the task was joined, the inner one that the server ended without
    // an error.
    const auto ended = co_await supervisor.join();
    EXPECT_TRUE(ended.has_value() && ended->has_value());
    EXPECT_EQ(co_await ping(recovered), "refused");
  });
}

TEST_F(AdminSupervisorTest, ShutdownCutsABusyConnection) {
  const auto supervisor = start();
  testing::run_coro(io_, [&]() -> asio::awaitable<void> {
    tcp::socket busy(co_await asio::this_coro::executor);
    co_await busy.async_connect(start_address_, asio::use_awaitable);
    const std::string_view request = "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n";
    co_await asio::async_write(busy, asio::buffer(request), asio::use_awaitable);
    // Leaves time for the request to reach the handler; otherwise the stop might meet a connection
    // that is still idle.
    asio::steady_timer settle(co_await asio::this_coro::executor, 50ms);
    co_await settle.async_wait(asio::use_awaitable);

    stop_->set(true);
    // If the shutdown waited for handlers, this would last as long as the hour in /slow.
    const auto ended = co_await supervisor.join();
    EXPECT_TRUE(ended.has_value() && ended->has_value());
    std::string reply;
    (void)co_await asio::async_read(busy, asio::dynamic_buffer(reply),
                                    asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(reply, "") << "the request in progress was cut";
  });
}

} // namespace
} // namespace kestrum
