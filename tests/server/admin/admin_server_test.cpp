#include "admin/admin_server.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "admin/shutdown_route.hpp"
#include "admin_https/admin_certificate_inspection.hpp"
#include "admin_https/admin_tls_config.hpp"
#include "admin/ui_locale_document.hpp"
#include "async/shutdown_watch.hpp"
#include "async/task_handle.hpp"
#include "core/unix_time.hpp"
#include "server/admin_https/admin_test_certificates.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/open_nap_tls_test_support.hpp"
#include "server/support/tls_test_client.hpp"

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

  TaskHandle<AdminServerResult> start(AdminRouter router, AdminAcceptInputs accept = {}) {
    return spawn_task(io_.get_executor(), "admin-server",
                      run_admin_server(std::move(listener_),
                                       std::make_shared<const AdminRouter>(std::move(router)),
                                       stop_, std::move(accept)));
  }

  // The runtime on a thread of its own, for clients that block. Every way out of the
  // test, a failed ASSERT's included, stops the server and joins the thread: a thread
  // left joinable would end the whole test programme instead of failing one test.
  class Running {
  public:
    explicit Running(AdminServerTest& test)
        : test_(test), work_(asio::make_work_guard(test.io_)), thread_([&test] { test.io_.run(); }) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() { stop(); }
    void stop() {
      if (thread_.joinable()) {
        test_.stop_->set(true);
        work_.reset();
        thread_.join();
      }
    }

  private:
    AdminServerTest& test_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
  };

  asio::io_context io_;
  tcp::acceptor listener_{io_};
  tcp::endpoint address_;
  std::shared_ptr<AdminStopWatch> stop_ = std::make_shared<AdminStopWatch>(false);
};

// A router with the shutdown route, a body-reading route with a small limit, a
// streamed answer and the fallback's 404.
AdminRouter admin_server_test_router(std::shared_ptr<ShutdownWatch> shutdown) {
  AdminRouter router = shutdown_route("/stop-now", std::move(shutdown));
  router.route(
      "POST", "/api/v1/locale",
      [](AdminRequest request) -> asio::awaitable<AdminResponse> {
        auto read = admin_api::read_request_body<UiLocaleDocument>(request.request_body());
        if (!read) {
          co_return AdminResponse::refusal(read.error());
        }
        co_return AdminResponse::json(200, "{\"locale\":\"" + read->locale + "\",\"peer\":\"" +
                                               request.peer.remote.address().to_string() + "\"}");
      },
      {.body_limit = 32});
  router.route("GET", "/api/v1/stream", [](AdminRequest) -> asio::awaitable<AdminResponse> {
    AdminResponse answer;
    answer.headers.emplace_back("content-type", "text/event-stream");
    answer.stream = [](AdminChunkSink& sink) -> asio::awaitable<void> {
      for (const char* event : {"data: one\n\n", "data: two\n\n"}) {
        if (!co_await sink.write(event)) {
          co_return;
        }
      }
    };
    co_return answer;
  });
  router.fallback([](AdminRequest) -> asio::awaitable<AdminResponse> {
    co_return AdminResponse::error(404, "not_found");
  });
  return router;
}

TEST_F(AdminServerTest, AnswersFromTheRouterAndStopsOnTheWatch) {
  const auto shutdown = make_shutdown_watch();
  const auto server = start(admin_server_test_router(shutdown));
  testing::run_coro(io_, [&]() -> asio::awaitable<void> {
    const std::string unknown = co_await exchange(
        "GET /api/v1/nothing?x=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(unknown.starts_with("HTTP/1.1 404 Not Found\r\n")) << unknown;
    EXPECT_NE(unknown.find("content-type: application/json\r\n"), std::string::npos) << unknown;
    EXPECT_TRUE(unknown.ends_with("\r\n\r\n{\"error\":\"not_found\"}")) << unknown;

    // HEAD: the length GET would send, no body.
    const std::string head = co_await exchange(
        "HEAD /api/v1/nothing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: 21\r\n"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

    // The body up to the route's limit, with the peer's address; one byte more is cut,
    // answered 413 and the connection closed (the second request is never read).
    const std::string body = R"({"locale":"en"}               )"; // 30 bytes
    const std::string at_limit =
        "POST /api/v1/locale HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
        "Content-Length: 32\r\nConnection: close\r\n\r\n" + body + "  ";
    const std::string fits = co_await exchange(at_limit);
    EXPECT_TRUE(fits.ends_with(R"({"locale":"en","peer":"127.0.0.1"})")) << fits;
    const std::string past_limit =
        "POST /api/v1/locale HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
        "Content-Length: 33\r\n\r\n" + body + "   GET /api/v1/nothing HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string over = co_await exchange(past_limit);
    EXPECT_TRUE(over.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << over;
    EXPECT_EQ(over.find("HTTP/1.1", 1), std::string::npos) << over;

    // A streamed answer comes in chunks.
    const std::string streamed = co_await exchange(
        "GET /api/v1/stream HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_NE(streamed.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << streamed;
    EXPECT_TRUE(streamed.ends_with("\r\n\r\nb\r\ndata: one\n\n\r\nb\r\ndata: two\n\n\r\n0\r\n\r\n"))
        << streamed;

    // Two requests on one kept-alive connection, the second one closing it.
    const std::string both = co_await exchange(
        "GET /stop-now HTTP/1.1\r\nHost: a\r\n\r\n"
        "POST /stop-now HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    const auto second = both.find("HTTP/1.1 204 No Content\r\n");
    EXPECT_TRUE(both.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << both;
    EXPECT_NE(both.find("allow: POST\r\n"), std::string::npos) << both;
    EXPECT_NE(second, std::string::npos) << both;
    if (second != std::string::npos) {
      EXPECT_EQ(both.find("Content-Length", second), std::string::npos) << both;
    }
    EXPECT_TRUE(shutdown->get());

    stop_->set(true);
    const auto ended = co_await server.join();
    EXPECT_TRUE(ended && *ended);
    tcp::socket late(co_await asio::this_coro::executor);
    auto [refused] = co_await late.async_connect(address_, asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(refused) << "the listener is closed";
  });
}

// A body at the default limit of 2,097,152 bytes is read whole and judged by its route;
// one byte more, declared or sent in chunks, is answered 413 by the body reader, also
// past the 1 MiB that Beast allows by default while it reads the head.
TEST_F(AdminServerTest, BodiesAtTheDefaultLimitAreReadAndOneByteMoreIs413) {
  AdminRouter router;
  router.route("PUT", "/api/v1/sized", [](AdminRequest request) -> asio::awaitable<AdminResponse> {
    auto read = admin_api::read_request_body<UiLocaleDocument>(request.request_body());
    if (!read) {
      co_return AdminResponse::refusal(read.error());
    }
    co_return AdminResponse::text(200, std::to_string(read->locale.size()));
  });
  const auto server = start(std::move(router));
  // {"locale":"xx..."} of `size` bytes.
  const auto document = [](std::size_t size) {
    const std::string frame = R"({"locale":""})";
    return R"({"locale":")" + std::string(size - frame.size(), 'x') + R"("})";
  };
  const std::string head =
      "PUT /api/v1/sized HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
      "Connection: close\r\n";
  const std::string at_limit = document(admin_api::kRequestBodyLimit);
  const std::string over_limit = document(admin_api::kRequestBodyLimit + 1);
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < over_limit.size(); at += 1024 * 1024) {
    const std::string piece = over_limit.substr(at, 1024 * 1024);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  chunked += "0\r\n\r\n";
  testing::run_coro(io_, [&]() -> asio::awaitable<void> {
    const std::string fits = co_await exchange(
        head + "Content-Length: " + std::to_string(at_limit.size()) + "\r\n\r\n" + at_limit);
    EXPECT_TRUE(fits.starts_with("HTTP/1.1 200 OK\r\n")) << fits.substr(0, 200);
    EXPECT_TRUE(fits.ends_with("\r\n\r\n" + std::to_string(at_limit.size() - 13)));
    for (const std::string& request :
         {head + "Content-Length: " + std::to_string(over_limit.size()) + "\r\n\r\n" + over_limit,
          chunked}) {
      const std::string over = co_await exchange(request);
      EXPECT_TRUE(over.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << over.substr(0, 200);
      EXPECT_TRUE(over.ends_with(
          "\r\n\r\nFailed to buffer the request body: length limit exceeded"))
          << over.substr(0, 200);
    }
    stop_->set(true);
    (void)co_await server.join();
  });
}

// A request that cannot be read is answered before the connection closes, and the
// server goes on serving.
TEST_F(AdminServerTest, MalformedRequestsAreAnsweredBeforeTheConnectionCloses) {
  const auto server = start(admin_server_test_router(make_shutdown_watch()));
  const std::string get = "GET /api/v1/nothing HTTP/1.1\r\nHost: a\r\n";
  std::string many_lines = get;
  for (int i = 0; i < 3000; ++i) {
    many_lines += "X-Line: " + std::to_string(i) + "\r\n";
  }
  const std::string post = "POST /api/v1/locale HTTP/1.1\r\nHost: a\r\n"
                           "Content-Type: application/json\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    std::string code;
  };
  const std::vector<Case> cases{
      {"20 KiB header value", get + "X-Big: " + std::string(20 * 1024, 'v') + "\r\n\r\n",
       "431 Request Header Fields Too Large", "request_headers_too_large"},
      {"3000 header lines", many_lines + "\r\n", "431 Request Header Fields Too Large",
       "request_headers_too_large"},
      {"20 KiB request line",
       "GET /" + std::string(20 * 1024, 'p') + " HTTP/1.1\r\nHost: a\r\n\r\n",
       "414 URI Too Long", "request_line_too_long"},
      {"header line without a colon", get + "NoColonHere\r\n\r\n", "400 Bad Request",
       "bad_request"},
      {"NUL in a header value", get + std::string("X-Nul: a\0b\r\n\r\n", 14),
       "400 Bad Request", "bad_request"},
      {"two different lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       "400 Bad Request", "bad_request"},
      {"a length with chunked transfer",
       post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "400 Bad Request", "bad_request"},
      {"a negative length", post + "Content-Length: -2\r\n\r\n{}", "400 Bad Request",
       "bad_request"},
      {"not HTTP at all", "\x01\x02 nonsense\r\n\r\n", "400 Bad Request", "bad_request"},
      {"two Host lines", get + "Host: evil.example\r\n\r\n", "400 Bad Request", "bad_request"},
      {"HTTP/1.1 without Host", "GET /api/v1/nothing HTTP/1.1\r\nAccept: */*\r\n\r\n",
       "400 Bad Request", "bad_request"},
      {"a Host that is not ASCII", "GET /api/v1/nothing HTTP/1.1\r\nHost: \xE3\x81\x82\r\n\r\n",
       "400 Bad Request", "bad_request"},
      {"a broken chunk", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       "400 Bad Request", "bad_request"},
  };
  testing::run_coro(io_, [&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      const std::string answer = co_await exchange(c.request);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status_line + "\r\n"))
          << c.name << ": " << answer;
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.name;
      EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"error\":\"" + c.code + "\"}"))
          << c.name << ": " << answer;
      const std::string after = co_await exchange(get + "Connection: close\r\n\r\n");
      EXPECT_TRUE(after.starts_with("HTTP/1.1 404 Not Found\r\n")) << c.name << ": " << after;
    }
    stop_->set(true);
    (void)co_await server.join();
  });
}

// One unexpected accept failure: a line, and after its pause the listener accepts again.
TEST_F(AdminServerTest, AnUnexpectedAcceptFailureIsReportedAndAcceptingGoesOn) {
  testing::CapturedLines captured;
  int accepts = 0;
  AdminAcceptInputs accept;
  accept.inject_accept_error = [&accepts] {
    return ++accepts == 1 ? boost::system::error_code(EINVAL, boost::system::system_category())
                          : boost::system::error_code();
  };
  const auto server = start(admin_server_test_router(make_shutdown_watch()), std::move(accept));
  testing::run_coro(io_, [&]() -> asio::awaitable<void> {
    // The connection the failure stands for is dropped unanswered.
    tcp::socket dropped(co_await asio::this_coro::executor);
    co_await dropped.async_connect(address_, asio::use_awaitable);
    std::string nothing;
    auto [error, size] = co_await asio::async_read(dropped, asio::dynamic_buffer(nothing),
                                                   asio::as_tuple(asio::use_awaitable));
    (void)error;
    (void)size;
    EXPECT_EQ(nothing, "");
    const std::string served = co_await exchange(
        "GET /api/v1/nothing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(served.starts_with("HTTP/1.1 404 Not Found\r\n")) << served;
    stop_->set(true);
    const auto ended = co_await server.join();
    EXPECT_TRUE(ended && *ended);
  });
  EXPECT_EQ(captured.lines,
            std::vector<std::string>{"KESTRUM_ADMIN_ACCEPT_DEGRADED error=Invalid argument\n"});
}

// Routes that answer by taking the connection over: they write the target they were
// given and close. "/take" takes either kind of connection, "/take-plain" only a plain one.
void route_taking_over(AdminRouter& router) {
  const auto take = [](auto stream, boost::beast::http::request<boost::beast::http::string_body>
                                        request) -> asio::awaitable<void> {
    const std::string line = "taken " + std::string(request.target()) + "\n";
    co_await asio::async_write(stream, asio::buffer(line), asio::use_awaitable);
    boost::beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send);
  };
  router.route("GET", "/take", [take](AdminRequest) -> asio::awaitable<AdminResponse> {
    AdminResponse answer;
    answer.hand_over_to(take);
    co_return answer;
  });
  router.route("GET", "/take-plain", [take](AdminRequest) -> asio::awaitable<AdminResponse> {
    AdminResponse answer;
    answer.hand_over = take;
    co_return answer;
  });
}

TEST_F(AdminServerTest, AHandedOverConnectionBelongsToTheRoute) {
  AdminRouter router;
  route_taking_over(router);
  const auto server = start(std::move(router));
  testing::run_coro(io_, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await exchange("GET /take?x=1 HTTP/1.1\r\nHost: a\r\n\r\n"), "taken /take?x=1\n");
    stop_->set(true);
    const auto ended = co_await server.join();
    EXPECT_TRUE(ended && *ended);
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

// Streamed routes: "/whole" reads its body in small pieces and answers it, "/first"
// reads one piece only; a failed read answers "error".
AdminRouter streamed_body_test_router() {
  AdminRouter router;
  const AdminRouteOptions streamed{std::nullopt, true};
  router.route(
      "PUT", "/whole",
      [](AdminRequest request) -> asio::awaitable<AdminResponse> {
        std::string body;
        std::array<char, 5> piece{};
        for (;;) {
          auto got = co_await request.body_stream->read_some(piece);
          if (!got) {
            co_return AdminResponse::text(400, "error");
          }
          if (*got == 0) {
            co_return AdminResponse::text(200, "[" + body + "]");
          }
          body.append(piece.data(), *got);
        }
      },
      streamed);
  router.route(
      "PUT", "/first",
      [](AdminRequest request) -> asio::awaitable<AdminResponse> {
        std::array<char, 4> piece{};
        auto got = co_await request.body_stream->read_some(piece);
        co_return AdminResponse::text(200, std::string(piece.data(), got.value_or(0)));
      },
      streamed);
  router.route("GET", "/next", [](AdminRequest request) -> asio::awaitable<AdminResponse> {
    co_return AdminResponse::text(200, request.body_stream == nullptr ? "buffered" : "streamed");
  });
  return router;
}

TEST_F(AdminServerTest, AStreamedRouteReadsItsBodyAsItArrives) {
  const auto server = start(streamed_body_test_router());
  testing::run_coro(io_, [&]() -> asio::awaitable<void> {
    // A body read to its end keeps the connection for the next request.
    const std::string kept = co_await exchange(
        "PUT /whole HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\n\r\nhello, world"
        "GET /next HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_NE(kept.find("\r\n\r\n[hello, world]HTTP/1.1 200 OK\r\n"), std::string::npos) << kept;
    EXPECT_TRUE(kept.ends_with("\r\n\r\nbuffered")) << kept;

    const std::string chunked = co_await exchange(
        "PUT /whole HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
    EXPECT_TRUE(chunked.ends_with("\r\n\r\n[abcdefg]")) << chunked;

    // A body left partly unread ends the connection after the answer.
    const std::string cut = co_await exchange(
        "PUT /first HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789"
        "GET /next HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(cut.ends_with("\r\n\r\n0123")) << cut;
    EXPECT_EQ(cut.find("HTTP/1.1", 1), std::string::npos) << cut;

    // A peer that stops sending before the declared length is a failed read.
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(address_, asio::use_awaitable);
    const std::string_view short_body =
        "PUT /whole HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nonly this";
    co_await asio::async_write(socket, asio::buffer(short_body), asio::use_awaitable);
    socket.shutdown(tcp::socket::shutdown_send);
    std::string reply;
    auto [error, size] = co_await asio::async_read(socket, asio::dynamic_buffer(reply),
                                                   asio::as_tuple(asio::use_awaitable));
    (void)error;
    (void)size;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nerror")) << reply;

    stop_->set(true);
    const auto ended = co_await server.join();
    EXPECT_TRUE(ended && *ended);
  });
}

// A streamed body far past every buffered limit reaches its handler while the client is
// still sending it: the server holds no more of it than the handler asks for.
TEST_F(AdminServerTest, AStreamedBodyOfTwentyMegabytesReachesItsHandlerAsItArrives) {
  constexpr std::size_t kTotal = 20 * 1024 * 1024;
  constexpr std::size_t kFirst = 3 * 1024 * 1024;
  std::size_t received = 0;
  AdminRouter router;
  router.route(
      "PUT", "/upload",
      [&received](AdminRequest request) -> asio::awaitable<AdminResponse> {
        std::array<char, 65536> piece{};
        for (;;) {
          auto got = co_await request.body_stream->read_some(piece);
          if (!got) {
            co_return AdminResponse::text(400, "error");
          }
          if (*got == 0) {
            co_return AdminResponse::text(200, std::to_string(received));
          }
          received += *got;
        }
      },
      AdminRouteOptions{std::nullopt, true});
  const auto server = start(std::move(router));
  testing::run_coro(io_, [&]() -> asio::awaitable<void> {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(address_, asio::use_awaitable);
    const std::string head = "PUT /upload HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                             "Content-Length: " + std::to_string(kTotal) + "\r\n\r\n";
    const std::string first(kFirst, 'a');
    co_await asio::async_write(socket, std::array{asio::buffer(head), asio::buffer(first)},
                               asio::use_awaitable);
    // The rest is sent only once the handler has the first part.
    asio::steady_timer poll(co_await asio::this_coro::executor);
    for (int round = 0; round < 6000 && received < kFirst; ++round) {
      poll.expires_after(std::chrono::milliseconds(10));
      co_await poll.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(received, kFirst) << "the handler got the first part before the body ended";
    const std::string rest(kTotal - kFirst, 'b');
    co_await asio::async_write(socket, asio::buffer(rest), asio::use_awaitable);
    std::string reply;
    auto [error, size] = co_await asio::async_read(socket, asio::dynamic_buffer(reply),
                                                   asio::as_tuple(asio::use_awaitable));
    (void)error;
    (void)size;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + std::to_string(kTotal))) << reply;
    stop_->set(true);
    (void)co_await server.join();
  });
}

// Peers served over TLS: 32 handshakes at a time, the next peer closed at once, and
// the permits back once silent peers reach the handshake limit; a request over TLS.
TEST_F(AdminServerTest, TlsHandshakesAreBoundedByPermitsAndTheirLimit) {
  const auto runtime = testing::test_tls_runtime();
  SSL_CTX_up_ref(runtime->config.get());
  auto tls = std::make_shared<asio::ssl::context>(runtime->config.get());
  AdminHttpsRecord record;
  record.enabled = true;
  record.installed = AdminInstalledCertificate{
      {{"admin.example", std::numeric_limits<std::int64_t>::max(), ""}}, "admin.example", tls};
  AdminAcceptInputs accept;
  accept.https = std::make_shared<AdminHttpsRuntime>(record);
  accept.handshake_limit = std::chrono::milliseconds(1500);
  accept.decide = [](const asio::ip::address&) { return AdminAcceptDecision::Handshake; };
  AdminRouter router;
  router.route("GET", "/peer", [](AdminRequest request) -> asio::awaitable<AdminResponse> {
    co_return AdminResponse::text(200, request.peer.tls ? "over tls" : "plain");
  });
  route_taking_over(router);
  const auto server = start(std::move(router), std::move(accept));
  Running running(*this);

  std::vector<std::unique_ptr<testing::TlsTestClient>> silent;
  for (std::size_t i = 0; i < kAdminHandshakePermits; ++i) {
    silent.push_back(std::make_unique<testing::TlsTestClient>(address_.port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  testing::TlsTestClient refused(address_.port());
  EXPECT_FALSE(refused.handshake(std::chrono::milliseconds(1000))) << "no permit is left";

  // The silent peers are closed at their limit; a new peer then gets its handshake. The
  // limit closes a silent peer's socket a step before its handshake ends and returns the
  // permit, and a peer that comes in between is refused at once like any excess one: the
  // new peer connects again while it is refused.
  EXPECT_EQ(silent.front()->receive_raw(1, std::chrono::seconds(10)), "");
  std::unique_ptr<testing::TlsTestClient> later;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool let_in = false;
  do {
    later = std::make_unique<testing::TlsTestClient>(address_.port());
    let_in = later->handshake(std::chrono::seconds(10));
  } while (!let_in && std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(let_in) << "no permit came back";
  ASSERT_TRUE(later->send("GET /peer HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  const std::string reply = later->receive(4096, std::chrono::seconds(10));
  EXPECT_TRUE(reply.ends_with("over tls")) << reply;
  // A TLS connection is handed over with its TLS session; an answer with a hand-over
  // for plain connections only ends it without a word.
  testing::TlsTestClient taken(address_.port());
  ASSERT_TRUE(taken.handshake(std::chrono::seconds(10)));
  ASSERT_TRUE(taken.send("GET /take?over=tls HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(taken.receive(4096, std::chrono::seconds(10)), "taken /take?over=tls\n");
  testing::TlsTestClient plain_only(address_.port());
  ASSERT_TRUE(plain_only.handshake(std::chrono::seconds(10)));
  ASSERT_TRUE(plain_only.send("GET /take-plain HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(plain_only.receive(4096, std::chrono::seconds(10)), "");

  running.stop();
  EXPECT_TRUE(server.outcome().has_value());
}

// The certificate a TLS peer gets is chosen by the server name it sends: another letter
// case matches, no name or an expired entry's name gets the primary one.
TEST_F(AdminServerTest, TlsPeersGetTheCertificateOfTheirServerName) {
  const std::int64_t later = unix_time_now_secs() + 86400;
  auto entry = [](const std::string& host, std::int64_t not_after) {
    const test::TestCertificate made =
        test::make_test_certificate(test::certificate_shape({host}, 1'000'000'000, not_after));
    auto inspected = inspect_certificate(made.chain_pem, made.key_pem, host, 1'000'000'001);
    EXPECT_TRUE(inspected) << host;
    return AdminSniEntry{host, inspected->certified, inspected->not_after};
  };
  std::vector<AdminSniEntry> entries{entry("a.example", later), entry("b.example", later),
                                     entry("old.example", unix_time_now_secs() - 86400)};
  AdminHttpsRecord record;
  record.enabled = true;
  record.installed = AdminInstalledCertificate{
      {{"a.example", later, ""}, {"b.example", later, ""}}, "b.example",
      make_admin_tls_context(std::move(entries), "b.example")};
  ASSERT_TRUE(record.installed->tls);
  AdminAcceptInputs accept;
  accept.https = std::make_shared<AdminHttpsRuntime>(record);
  accept.decide = [](const asio::ip::address&) { return AdminAcceptDecision::Handshake; };
  AdminRouter router;
  router.route("GET", "/peer", [](AdminRequest request) -> asio::awaitable<AdminResponse> {
    co_return AdminResponse::text(200, request.peer.tls ? "over tls" : "plain");
  });
  const auto server = start(std::move(router), std::move(accept));
  Running running(*this);

  struct Case {
    std::optional<std::string> server_name;
    std::string served;
  };
  for (const Case& c : std::vector<Case>{{"A.EXAMPLE", "a.example"},
                                         {std::nullopt, "b.example"},
                                         {"old.example", "b.example"}}) {
    testing::TlsTestClient client(address_.port());
    if (c.server_name) {
      client.set_server_name(*c.server_name);
    }
    ASSERT_TRUE(client.handshake(std::chrono::seconds(10))) << c.served;
    EXPECT_EQ(client.peer_dns_name(), c.served);
    ASSERT_TRUE(client.send("GET /peer HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(client.receive(4096, std::chrono::seconds(10)).ends_with("over tls"));
  }

  running.stop();
  EXPECT_TRUE(server.outcome().has_value());
}

} // namespace
} // namespace kestrum
