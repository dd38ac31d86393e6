// Link I/O over a real loopback connection: frames read in either byte order within a
// deadline, writes of whole buffers, and the resolution of peer names.

#include "links/frames/link_frame_io.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "protocol/shared_bytes.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Two connected ends of one loopback connection.
struct SocketPair {
  explicit SocketPair(asio::io_context& io) : near(io), far(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    far.connect(acceptor.local_endpoint());
    near = acceptor.accept();
  }
  tcp::socket near;
  tcp::socket far;
};

LinkDeadline in(std::chrono::milliseconds from_now) {
  return std::chrono::steady_clock::now() + from_now;
}

TEST(LinkFrameIo, ReadsOneFrameWithinTheDeadline) {
  struct Case {
    const char* name;
    std::string sent;
    bool big_endian;
    bool close_after;
    std::optional<std::pair<std::uint16_t, std::string>> frame; // none: no frame
  };
  const std::vector<Case> cases = {
      {"big-endian 00 05 1F 41 is 5 bytes of 8001", std::string("\x00\x05\x1f\x41", 4) + "hello",
       true, false, std::pair<std::uint16_t, std::string>{8001, "hello"}},
      {"the same little-endian", std::string("\x05\x00\x41\x1f", 4) + "hello", false, false,
       std::pair<std::uint16_t, std::string>{8001, "hello"}},
      {"an empty payload", std::string("\x00\x00\x00\xd6", 4), true, false,
       std::pair<std::uint16_t, std::string>{214, ""}},
      {"at the limit", std::string("\x00\x08\x1f\x41", 4) + "12345678", true, false,
       std::pair<std::uint16_t, std::string>{8001, "12345678"}},
      {"over the limit", std::string("\x00\x09\x1f\x41", 4) + "123456789", true, false, std::nullopt},
      {"the peer closes inside the payload", std::string("\x00\x09\x1f\x41", 4) + "1234", true, true,
       std::nullopt},
      {"the peer closes inside the header", std::string("\x00", 1), true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    SocketPair pair(io);
    asio::write(pair.far, asio::buffer(c.sent));
    if (c.close_after) {
      pair.far.shutdown(tcp::socket::shutdown_send);
    }
    PlainLinkStream stream(std::move(pair.near));
    const auto read = testing::run_coro(io, [&] {
      return read_link_frame_within(stream, 8, c.big_endian, in(5s));
    });
    ASSERT_TRUE(read.has_value()) << "the deadline did not pass";
    ASSERT_EQ(read->has_value(), c.frame.has_value());
    if (c.frame) {
      EXPECT_EQ((*read)->message_type, c.frame->first);
      EXPECT_EQ((*read)->payload.view(), c.frame->second);
    }
  }
}

TEST(LinkFrameIo, AnOversizeHeaderLeavesThePayloadUnread) {
  asio::io_context io;
  SocketPair pair(io);
  asio::write(pair.far, asio::buffer(std::string("\x00\x09\x1f\x41", 4) + "123456789"));
  PlainLinkStream stream(std::move(pair.near));
  const auto read = testing::run_coro(io, [&] {
    return read_link_frame_within(stream, 8, true, in(5s));
  });
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
  std::string rest(9, '\0');
  asio::read(stream.socket(), asio::buffer(rest));
  EXPECT_EQ(rest, "123456789");
}

TEST(LinkFrameIo, ADeadlinePassingMidFrameEndsTheRead) {
  asio::io_context io;
  SocketPair pair(io);
  asio::write(pair.far, asio::buffer(std::string("\x00\x05\x1f\x41", 4) + "he"));
  PlainLinkStream stream(std::move(pair.near));
  const auto read = testing::run_coro(io, [&] {
    return read_link_frame_within(stream, 100, true, in(50ms));
  });
  EXPECT_EQ(read, std::unexpected(LinkDeadlineElapsed{}));
}

TEST(LinkFrameIo, WritesWholeBuffers) {
  asio::io_context io;
  SocketPair pair(io);
  PlainLinkStream stream(std::move(pair.near));
  const auto bytes = [](std::string_view text) { return protocol::SharedBytes::copy_of(text); };
  const auto first = testing::run_coro(io, [&]() -> asio::awaitable<std::vector<LinkWithin<boost::system::error_code>>> {
    std::vector<LinkWithin<boost::system::error_code>> results;
    results.push_back(co_await write_frame_within(stream, bytes("one "), in(5s)));
    results.push_back(co_await write_two_within(stream, bytes("two "), bytes("three "), in(5s)));
    co_return results;
  });
  for (const auto& result : first) {
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
  }
  std::string got(14, '\0');
  asio::read(pair.far, asio::buffer(got));
  EXPECT_EQ(got, "one two three ");

  // A peer that reads nothing lets the deadline pass during a long write.
  stream.socket().set_option(asio::socket_base::send_buffer_size(4096));
  pair.far.set_option(asio::socket_base::receive_buffer_size(4096));
  const auto stalled = testing::run_coro(io, [&] {
    // The buffer is built inside the call: the write keeps its own share of it.
    return write_frame_within(stream, bytes(std::string(8 << 20, 'b')), in(100ms));
  });
  EXPECT_EQ(stalled, std::unexpected(LinkDeadlineElapsed{}));
}

TEST(LinkFrameIo, ResolvesPeerNames) {
  asio::io_context io;
  BlockingPool pool(2);
  const auto loopback = testing::run_coro(io, [&] { return resolve_peer_addresses(pool, "127.0.0.1"); });
  EXPECT_EQ(loopback, (std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")}));
  const auto unknown = testing::run_coro(io, [&] {
    return resolve_peer_addresses(pool, "no-such-host.invalid");
  });
  EXPECT_TRUE(unknown.empty());
}

} // namespace
} // namespace kestrum
