#pragma once

// Outgoing TCP connections to a peer named by host name or address literal, IPv4 first.
// The dial has no time limit of its own: callers race it against their stop signal.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <expected>

namespace kestrum {

class BlockingPool;

// The addresses with every IPv4 address first, each family in its given order.
[[nodiscard]] std::vector<boost::asio::ip::tcp::endpoint>
order_ipv4_first(std::vector<boost::asio::ip::tcp::endpoint> endpoints);

// Why a dial failed: the resolver's or the first connect attempt's error, or, when the
// name resolved to no address, invalid_argument with "could not resolve to any address".
struct DialError {
  boost::system::error_code code;
  std::string message;

  friend bool operator==(const DialError&, const DialError&) = default;
};
[[nodiscard]] std::string error_text(const DialError& error);

// Resolves `host` and `port` on `pool` (the system resolver blocks), then connects to the
// addresses one after another, IPv4 first, on the caller's executor; the first
// connection made is returned. Nothing is logged.
[[nodiscard]] boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, DialError>>
dial_outbound(BlockingPool& pool, std::string host, std::uint16_t port);

// The connect steps alone, over addresses already resolved (in the order given).
[[nodiscard]] boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, DialError>>
connect_first(std::vector<boost::asio::ip::tcp::endpoint> endpoints);

} // namespace kestrum
