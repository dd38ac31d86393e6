#pragma once

// A client of the side ports in tests: connects to 127.0.0.1:`port` on `io`, reads until
// the server closes, and runs `io` until then. None when `io` ran out of work first.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum::testing {

inline std::optional<std::string> read_loopback_reply(boost::asio::io_context& io,
                                                      std::uint16_t port) {
  namespace asio = boost::asio;
  std::optional<std::string> reply;
  auto client = [&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket socket(io);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    std::string text;
    (void)co_await asio::async_read(socket, asio::dynamic_buffer(text),
                                    asio::as_tuple(asio::use_awaitable));
    reply = text;
  };
  asio::co_spawn(io, client(), asio::detached);
  while (!reply && io.run_one() > 0) {
  }
  return reply;
}

} // namespace kestrum::testing
