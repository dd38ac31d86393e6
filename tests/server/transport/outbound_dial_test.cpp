// Outgoing connections: the IPv4-first order, the first connection made, the first
// error kept, and a name that resolves to nothing.

#include "transport/outbound_dial.hpp"

#include <expected>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::run_coro;

// What a dial gave: the peer connected to, or the error.
using DialResult = std::expected<tcp::endpoint, DialError>;

asio::awaitable<DialResult>
dial_result(asio::awaitable<std::expected<tcp::socket, DialError>> dial) {
  auto outcome = co_await std::move(dial);
  if (!outcome) {
    co_return std::unexpected(outcome.error());
  }
  co_return outcome->remote_endpoint();
}

// A loopback port on which nothing listens.
tcp::endpoint refusing_endpoint(asio::io_context& io) {
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const tcp::endpoint endpoint = acceptor.local_endpoint();
  acceptor.close();
  return endpoint;
}

// A listener on IPv6 loopback, when the host has one.
std::optional<tcp::acceptor> ipv6_listener(asio::io_context& io) {
  boost::system::error_code error;
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v6(), error);
  if (!error) {
    acceptor.bind({asio::ip::address_v6::loopback(), 0}, error);
  }
  if (!error) {
    acceptor.listen(16, error);
  }
  if (error) {
    return std::nullopt;
  }
  return acceptor;
}

TEST(OutboundDialTest, IPv4AddressesComeFirstInTheirOrder) {
  const tcp::endpoint a6(asio::ip::make_address("2001:db8::1"), 1);
  const tcp::endpoint b4(asio::ip::make_address("192.0.2.1"), 2);
  const tcp::endpoint c6(asio::ip::make_address("2001:db8::2"), 3);
  const tcp::endpoint d4(asio::ip::make_address("192.0.2.2"), 4);
  EXPECT_EQ(order_ipv4_first({a6, b4, c6, d4}), (std::vector<tcp::endpoint>{b4, d4, a6, c6}));
}

TEST(OutboundDialTest, TheFirstConnectionMadeIsReturnedAndOtherwiseTheFirstError) {
  asio::io_context io;
  tcp::acceptor v4(io, {asio::ip::address_v4::loopback(), 0});
  const tcp::endpoint refused = refusing_endpoint(io);

  auto connected = run_coro(io, [&] { return dial_result(connect_first({v4.local_endpoint(), refused})); });
  ASSERT_TRUE(connected.has_value()) << error_text(connected.error());
  EXPECT_EQ(*connected, v4.local_endpoint());

  // A refused IPv4 address, then an IPv6 one that accepts.
  if (auto v6 = ipv6_listener(io)) {
    auto fallback =
        run_coro(io, [&] { return dial_result(connect_first(order_ipv4_first({v6->local_endpoint(), refused}))); });
    ASSERT_TRUE(fallback.has_value()) << error_text(fallback.error());
    EXPECT_TRUE(fallback->address().is_v6());
  }

  // Both fail: the first address's error is kept, whichever it is (a broadcast address
  // fails at once, with an error other than a refusal).
  const tcp::endpoint broadcast(asio::ip::address_v4::broadcast(), refused.port());
  auto broadcast_alone = run_coro(io, [&] { return dial_result(connect_first({broadcast})); });
  ASSERT_FALSE(broadcast_alone.has_value());
  ASSERT_NE(broadcast_alone.error().code, asio::error::connection_refused);
  auto refused_first = run_coro(io, [&] { return dial_result(connect_first({refused, broadcast})); });
  ASSERT_FALSE(refused_first.has_value());
  EXPECT_EQ(refused_first.error().code, asio::error::connection_refused);
  auto broadcast_first = run_coro(io, [&] { return dial_result(connect_first({broadcast, refused})); });
  ASSERT_FALSE(broadcast_first.has_value());
  EXPECT_EQ(broadcast_first.error().code, broadcast_alone.error().code);

  auto nothing = run_coro(io, [&] { return dial_result(connect_first({})); });
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().code, asio::error::invalid_argument);
  EXPECT_EQ(error_text(nothing.error()), "could not resolve to any address");
}

TEST(OutboundDialTest, AnAddressLiteralIsDialledThroughThePool) {
  asio::io_context io;
  BlockingPool pool(2);
  tcp::acceptor v4(io, {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = v4.local_endpoint().port();
  auto connected = run_coro(io, [&] { return dial_result(dial_outbound(pool, "127.0.0.1", port)); });
  ASSERT_TRUE(connected.has_value()) << error_text(connected.error());
  EXPECT_EQ(connected->port(), port);
}

} // namespace
} // namespace kestrum
