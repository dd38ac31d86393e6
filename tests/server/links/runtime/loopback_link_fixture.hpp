#pragma once

// The link runtime fixture with a listening loopback acceptor for a far end to connect
// to, and the far end's side of a running link: a frame read or written with a deadline,
// a failure taken as no frame (the test then sees what is missing).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "links/frames/link_frame.hpp"
#include "links/frames/link_frame_io.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"

namespace kestrum::testing {

// The next frame `stream` reads within `wait` (payloads up to `limit`); none when the read
// fails, the stream ends or the time runs out.
inline boost::asio::awaitable<std::optional<LinkFrame>>
read_frame_within_or_none(LinkStream& stream, std::uint16_t limit, bool big_endian,
                          std::chrono::steady_clock::duration wait) {
  auto read = co_await read_link_frame_within(stream, limit, big_endian, std::chrono::steady_clock::now() + wait);
  if (!read || !*read) {
    co_return std::nullopt;
  }
  co_return std::move(**read);
}

// Writes `frame` (payloads up to `limit`) within `wait`; what fails shows on the other side.
inline boost::asio::awaitable<void> write_frame_within_quietly(LinkStream& stream, LinkFrame frame,
                                                               std::size_t limit, bool big_endian,
                                                               std::chrono::steady_clock::duration wait) {
  auto bytes = encode_link_frame(frame, limit, big_endian);
  (void)co_await write_frame_within(stream, std::move(*bytes), std::chrono::steady_clock::now() + wait);
}

class LoopbackLinkRuntimeFixture : public LinkRuntimeFixture {
protected:
  LoopbackLinkRuntimeFixture() {
    acceptor.open(boost::asio::ip::tcp::v4());
    acceptor.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor.listen();
  }

  boost::asio::ip::tcp::acceptor acceptor{io};
};

} // namespace kestrum::testing
