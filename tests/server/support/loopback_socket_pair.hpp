#pragma once

// Two ends of one loopback TCP connection on `io`, both open: what `far` writes, `near`
// reads, and the other way round.

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestrum::testing {

struct LoopbackSocketPair {
  boost::asio::ip::tcp::socket near;
  boost::asio::ip::tcp::socket far;
};

inline LoopbackSocketPair loopback_socket_pair(boost::asio::io_context& io) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket far(io);
  far.connect(acceptor.local_endpoint());
  tcp::socket near = acceptor.accept();
  return LoopbackSocketPair{std::move(near), std::move(far)};
}

} // namespace kestrum::testing
