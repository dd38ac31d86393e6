#pragma once

// A port free on 127.0.0.1 when it is asked for: the one an acceptor bound to port 0 was
// given, closed again before the answer. Nothing holds it after that, so a test binds it
// at once.

#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestrum::testing {

inline std::uint16_t free_loopback_port(boost::asio::io_context& io) {
  using boost::asio::ip::tcp;
  tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

} // namespace kestrum::testing
