#include "admin/admin_server.hpp"

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "async/task_group.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
constexpr auto kRequestTimeout = 30s;
constexpr auto kConnectionsDeadline = 5s;
constexpr auto kAcceptRetryDelay = 100ms;

std::string_view target_path(std::string_view target) {
  return target.substr(0, target.find('?'));
}

asio::awaitable<void> serve_connection(tcp::socket socket,
                                       std::shared_ptr<const AdminRouter> router) {
  boost::beast::tcp_stream stream(std::move(socket));
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    stream.expires_after(kRequestTimeout);
    auto [read_error, read_bytes] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)read_bytes;
    if (read_error) {
      break;
    }
    const auto& request = parser.get();
    AdminResponse answer = router->handle(AdminRequest{std::string(request.method_string()),
                                                       std::string(target_path(request.target()))});
    http::response<http::string_body> response(static_cast<http::status>(answer.status),
                                               request.version());
    if (!answer.body.empty()) {
      response.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    if (!answer.allow.empty()) {
      response.set(http::field::allow, answer.allow);
    }
    response.body() = std::move(answer.body);
    response.keep_alive(request.keep_alive());
    if (answer.status != 204) { // a 204 carries neither a body nor its length
      response.prepare_payload();
    }
    stream.expires_after(kRequestTimeout);
    auto [write_error, written] =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_error || !response.keep_alive()) {
      break;
    }
  }
  boost::system::error_code ignored;
  (void)stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Failures that concern one pending connection or a passing shortage, not the listener.
bool is_transient_accept_error(const boost::system::error_code& error) {
  if (error.category() != boost::system::system_category()) {
    return false;
  }
  switch (error.value()) {
  case ECONNABORTED:
  case EMFILE:
  case ENFILE:
  case ENOBUFS:
  case ENOMEM:
  case EPROTO:
  case ENETDOWN:
  case ENETUNREACH:
  case EHOSTDOWN:
  case EHOSTUNREACH:
  case ENONET:
  case EPERM:
    return true;
  default:
    return false;
  }
}

asio::awaitable<AdminServerResult> accept_connections(tcp::acceptor& listener,
                                                      std::shared_ptr<const AdminRouter> router,
                                                      TaskGroup& connections) {
  for (;;) {
    auto [error, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) {
      co_return AdminServerResult();
    }
    if (error) {
      if (!is_transient_accept_error(error)) {
        co_return std::unexpected(AdminStartError::server_failed(error.message()));
      }
      asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptRetryDelay);
      auto [wait_error] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (wait_error) {
        co_return AdminServerResult();
      }
      continue;
    }
    connections.spawn("admin-connection", [&socket, &router](const auto&) {
      return serve_connection(std::move(socket), router);
    });
  }
}

asio::awaitable<void> wait_for_stop(std::shared_ptr<AdminStopWatch> stop) {
  auto subscription = stop->subscribe(co_await asio::this_coro::executor);
  while (!subscription.current()) {
    if (!co_await subscription.changed()) {
      co_return;
    }
  }
}

} // namespace

asio::awaitable<AdminServerResult> run_admin_server(tcp::acceptor listener,
                                                    std::shared_ptr<const AdminRouter> router,
                                                    std::shared_ptr<AdminStopWatch> stop) {
  using namespace asio::experimental::awaitable_operators;
  // The connections get strands of the runtime itself, not of this task's strand, so
  // they do not run one at a time.
  TaskGroup connections(listener.get_executor());
  auto ended = co_await (accept_connections(listener, router, connections) ||
                         wait_for_stop(std::move(stop)));
  boost::system::error_code ignored;
  (void)listener.close(ignored);
  (void)co_await connections.shutdown(kConnectionsDeadline);
  if (ended.index() == 0) {
    co_return std::get<0>(std::move(ended));
  }
  co_return AdminServerResult();
}

} // namespace kestrum
