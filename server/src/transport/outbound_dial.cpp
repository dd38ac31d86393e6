/*
 * Turns a host name and port into a connected socket, handing failures back as values rather than
 * exceptions. The name lookup runs as a job on the blocking pool, its endpoints are sorted by
 * family, and the connect loop then tries them one at a time in the awaiting coroutine.
 */
#include "transport/outbound_dial.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking_pool.hpp"

namespace kestrum {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::vector<tcp::endpoint> order_ipv4_first(std::vector<tcp::endpoint> endpoints) {
  // The partition has to be stable to keep the resolver's preference within a family: [v6 a, v4 b,
  // v6 c, v4 d] becomes [b, d, a, c].
  std::stable_partition(endpoints.begin(), endpoints.end(),
                        [](const tcp::endpoint& endpoint) { return endpoint.address().is_v4(); });
  return endpoints;
}

std::string error_text(const DialError& error) {
  return error.message.empty() ? error.code.message() : error.message;
}

asio::awaitable<std::expected<tcp::socket, DialError>>
connect_first(std::vector<tcp::endpoint> endpoints) {
  const auto executor = co_await asio::this_coro::executor;
  if (endpoints.empty()) {
    co_return std::unexpected(DialError{asio::error::invalid_argument,
                                        "could not resolve to any address"});
  }
  std::optional<DialError> first_failure;
  for (const tcp::endpoint& endpoint : endpoints) {
    // Each attempt gets a fresh socket; a failed one is closed by its destructor before the next
    // address is tried.
    tcp::socket socket(executor);
    auto [error] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!error) {
      co_return std::move(socket);
    }
    // If the first address refuses and the second is unreachable, the caller is told "refused".
    if (!first_failure) {
      first_failure = DialError{error, {}};
    }
  }
  // The dereference holds because the list is not empty here and a failed attempt leaves
  // `first_failure` set.
  co_return std::unexpected(std::move(*first_failure));
}

asio::awaitable<std::expected<tcp::socket, DialError>> dial_outbound(BlockingPool& pool,
                                                                     std::string host,
                                                                     std::uint16_t port) {
  using Resolved = std::expected<std::vector<tcp::endpoint>, boost::system::error_code>;
  auto resolve = [host = std::move(host), port]() -> Resolved {
    // The synchronous resolve needs a context but never runs it, so the pool thread stays off the
    // caller's executor.
    asio::io_context private_context;
    tcp::resolver resolver(private_context);
    boost::system::error_code error;
    const auto results = resolver.resolve(host, std::to_string(port), error);
    if (error) {
      return std::unexpected(error);
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) {
      endpoints.push_back(entry.endpoint());
    }
    return endpoints;
  };
  Resolved resolved = co_await pool.run(std::move(resolve));
  if (!resolved) {
    co_return std::unexpected(DialError{resolved.error(), {}});
  }
  std::vector<tcp::endpoint> ordered = order_ipv4_first(std::move(*resolved));
  co_return co_await connect_first(std::move(ordered));
}

} // namespace kestrum
