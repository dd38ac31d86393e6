#include "admin/admin_server.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "admin/shutdown_route.hpp"
#include "async/shutdown_watch.hpp"
#include "async/task_handle.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class AdminServerTest : public ::testing::Test {
protected:
  AdminServerTest() {
    listener_.open(tcp::v4());
    listener_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    listener_.listen();
    address_ = listener_.local_endpoint();
  }

  // Sends `request` on a new connection and returns everything the server wrote until
  // it closed the connection. (A view: g++ 12 breaks a temporary std::string passed to a
  // coroutine inside a co_await expression.)
  asio::awaitable<std::string> exchange(std::string_view request) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(address_, asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::string reply;
    auto [error, size] = co_await asio::async_read(socket, asio::dynamic_buffer(reply),
                                                   asio::as_tuple(asio::use_awaitable));
    (void)error;
    (void)size;
    co_return reply;
  }

  TaskHandle<AdminServerResult> start(AdminRouter router) {
    return spawn_task(io_.get_executor(), "admin-server",
                      run_admin_server(std::move(listener_),
                                       std::make_shared<const AdminRouter>(std::move(router)),
                                       stop_));
  }

  asio::io_context io_;
  tcp::acceptor listener_{io_};
  tcp::endpoint address_;
  std::shared_ptr<AdminStopWatch> stop_ = std::make_shared<AdminStopWatch>(false);
};

TEST_F(AdminServerTest, AnswersFromTheRouterAndStopsOnTheWatch) {
  const auto shutdown = make_shutdown_watch();
  const auto server = start(shutdown_route("/stop-now", shutdown));
  testing::run_coro(io_, [&]() -> asio::awaitable<void> {
    const std::string unknown = co_await exchange(
        "GET /api/v1/status?x=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(unknown.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << unknown;
    EXPECT_NE(unknown.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_TRUE(unknown.ends_with("\r\n\r\nthe administration interface is not available yet\n"))
        << unknown;

    // Two requests on one kept-alive connection, the second one closing it.
    const std::string both = co_await exchange(
        "GET /stop-now HTTP/1.1\r\nHost: a\r\n\r\n"
        "POST /stop-now HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    const auto second = both.find("HTTP/1.1 204 No Content\r\n");
    EXPECT_TRUE(both.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << both;
    EXPECT_NE(both.find("Allow: POST\r\n"), std::string::npos) << both;
    EXPECT_NE(second, std::string::npos) << both;
    if (second != std::string::npos) {
      EXPECT_EQ(both.find("Content-Length", second), std::string::npos) << both;
    }
    EXPECT_TRUE(shutdown->get());

    // A request that is not HTTP ends the connection without an answer.
    EXPECT_EQ(co_await exchange("\x01\x02 nonsense\r\n\r\n"), "");

    stop_->set(true);
    const auto ended = co_await server.join();
    EXPECT_TRUE(ended && *ended);
    tcp::socket late(co_await asio::this_coro::executor);
    auto [refused] = co_await late.async_connect(address_, asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(refused) << "the listener is closed";
  });
}

// An idle connection does not hold the server back once it is told to stop.
TEST_F(AdminServerTest, StoppingCancelsOpenConnections) {
  const auto server = start(AdminRouter());
  testing::run_coro(io_, [&]() -> asio::awaitable<void> {
    tcp::socket idle(co_await asio::this_coro::executor);
    co_await idle.async_connect(address_, asio::use_awaitable);
    asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await settle.async_wait(asio::use_awaitable);
    const auto started = std::chrono::steady_clock::now();
    stop_->set(true);
    const auto ended = co_await server.join();
    EXPECT_TRUE(ended && *ended);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  });
}

} // namespace
} // namespace kestrum
