// The TLS session transport against an independent OpenSSL client on loopback: the
// handshake, large transfers both ways through a small socket buffer, records that
// arrive a few bytes at a time, waits cancelled at every turn, and both ends of a close.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"
#include "async/race.hpp"
#include "server/support/open_nap_tls_test_support.hpp"
#include "server/support/tls_test_client.hpp"
#include "transport/tls_session_transport.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace kestrum::race_operators;

std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>((i * 131 + seed * 17 + i / 251) & 0xFF);
  }
  return out;
}

// A loopback listener and the server end of one accepted connection.
struct Loopback {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  unsigned short port() const { return acceptor.local_endpoint().port(); }
};

asio::awaitable<std::unique_ptr<TlsSessionTransport>> accept_tls(tcp::acceptor& acceptor,
                                                                 bool small_send_buffer) {
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  if (small_send_buffer) {
    socket.set_option(asio::socket_base::send_buffer_size(8192));
    socket.set_option(tcp::no_delay(true)); // small writes must not wait for delayed acks
  }
  auto made =
      TlsSessionTransport::accept_on(std::move(socket), testing::test_tls_runtime()->config.get());
  if (!made) {
    throw std::runtime_error("no TLS connection state: " + made.error().message());
  }
  co_return std::move(*made);
}

// Reads as the session does, until `count` bytes came, the stream ended or 20 s passed:
// `read_some` only after `wait_readable` completed, and every wait raced against a 1 ms
// timer, so most waits are cancelled before the bytes are there. A wait that misses
// readiness shows as missing bytes.
struct ReadResult {
  std::string bytes;
  ReadProgress last = ReadProgress::Data;
  boost::system::error_code error;
};

asio::awaitable<ReadResult> read_with_cancelled_waits(SessionTransport& transport,
                                                      std::size_t count) {
  ReadResult result;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  std::vector<char> chunk(4096);
  while (result.bytes.size() < count && std::chrono::steady_clock::now() < give_up) {
    timer.expires_after(1ms);
    const auto woke = co_await (transport.wait_readable() ||
                                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() == 1) {
      continue;
    }
    std::size_t got = 0;
    result.last = transport.read_some(chunk, got, result.error);
    if (result.last == ReadProgress::Data) {
      result.bytes.append(chunk.data(), got);
    } else if (result.last != ReadProgress::WouldBlock) {
      break;
    }
  }
  co_return result;
}

struct WriteResult {
  WriteProgress last = WriteProgress::Done;
  std::size_t pending_turns = 0;
};

asio::awaitable<WriteResult> write_everything(SessionTransport& transport, std::string bytes) {
  WriteResult result;
  std::string_view cursor(bytes);
  for (;;) {
    boost::system::error_code error;
    result.last = transport.write_all_and_flush(cursor, error);
    if (result.last != WriteProgress::Pending) {
      co_return result;
    }
    ++result.pending_turns;
    co_await wait_socket_writable(transport.socket());
  }
}

struct TransferCase {
  std::string name;
  std::size_t size;
  std::size_t dribble;           // the client's records leave in pieces of this size
  std::size_t record_size = 16384; // of the client's records
  bool fills_socket = false;       // the server's writes must meet a full socket
};

TEST(TlsSessionTransport, CarriesLargeAndDribbledTransfersBothWays) {
  const std::vector<TransferCase> cases = {
      {"a megabyte through a small socket buffer", std::size_t{1} << 20, 0, 16384, true},
      {"records arriving 7 bytes at a time", 5000, 7},
      // One socket read brings hundreds of whole records: a read must not wait on the
      // socket while records it already took are still undecrypted.
      {"hundreds of small records in one write", 3000, 0, 10},
  };
  for (const TransferCase& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback net;
    const std::string down = pattern(c.size, 1);
    const std::string up = pattern(c.size, 2);
    std::string client_got;
    bool client_handshake = false;
    bool client_sent = false;
    std::thread client([&] {
      testing::TlsTestClient tls(net.port(), c.dribble);
      client_handshake = tls.handshake();
      // Let the server run into a full socket before anything is read.
      std::this_thread::sleep_for(100ms);
      client_got = tls.receive(down.size(), 30s);
      client_sent = tls.send(up, c.record_size);
      (void)tls.close_notify_within(10s);
    });
    ReadResult server_got;
    WriteResult server_wrote;
    testing::run_coro(net.io, [&]() -> asio::awaitable<void> {
      auto transport = co_await accept_tls(net.acceptor, c.fills_socket);
      const auto handshake = co_await transport->handshake();
      EXPECT_FALSE(handshake) << handshake.message();
      server_wrote = co_await write_everything(*transport, down);
      server_got = co_await read_with_cancelled_waits(*transport, up.size());
      co_await transport->close_orderly();
    });
    client.join();
    EXPECT_TRUE(client_handshake);
    EXPECT_EQ(server_wrote.last, WriteProgress::Done);
    if (c.fills_socket) {
      EXPECT_GT(server_wrote.pending_turns, 0U);
    }
    EXPECT_TRUE(client_got == down) << client_got.size() << " of " << down.size();
    EXPECT_TRUE(client_sent);
    EXPECT_EQ(server_got.last, ReadProgress::Data);
    EXPECT_TRUE(server_got.bytes == up) << server_got.bytes.size() << " of " << up.size();
  }
}

TEST(TlsSessionTransport, PeerEndsTheStream) {
  struct Case {
    std::string name;
    bool close_notify;
    ReadProgress expected;
    boost::system::error_code error;
  };
  const std::vector<Case> cases = {
      {"close notification: the end of the stream", true, ReadProgress::End, {}},
      {"socket closed without it: truncated", false, ReadProgress::Failed,
       asio::ssl::error::stream_truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback net;
    std::thread client([&] {
      testing::TlsTestClient tls(net.port());
      ASSERT_TRUE(tls.handshake());
      ASSERT_TRUE(tls.send("last words"));
      // Take in the server's session tickets, so the close below is a plain end of the
      // stream and not a reset for unread data.
      (void)tls.receive(1, 300ms);
      if (c.close_notify) {
        ASSERT_TRUE(tls.send_close_notify());
      }
    }); // the client's socket closes here
    ReadResult got;
    ReadResult again;
    testing::run_coro(net.io, [&]() -> asio::awaitable<void> {
      auto transport = co_await accept_tls(net.acceptor, false);
      EXPECT_FALSE(co_await transport->handshake());
      got = co_await read_with_cancelled_waits(*transport, 1000);
      again = co_await read_with_cancelled_waits(*transport, 1);
    });
    client.join();
    EXPECT_EQ(got.bytes, "last words");
    EXPECT_EQ(got.last, c.expected);
    EXPECT_EQ(got.error, c.error);
    // The end is final: a later read reports the same.
    EXPECT_EQ(again.last, c.expected);
    EXPECT_EQ(again.error, c.error);
  }
}

TEST(TlsSessionTransport, OrderlyCloseSendsTheCloseNotificationAfterPendingData) {
  Loopback net;
  std::string client_got;
  bool closed = false;
  std::thread client([&] {
    testing::TlsTestClient tls(net.port());
    ASSERT_TRUE(tls.handshake());
    client_got = tls.receive(5, 10s);
    closed = tls.close_notify_within(10s);
  });
  testing::run_coro(net.io, [&]() -> asio::awaitable<void> {
    auto transport = co_await accept_tls(net.acceptor, false);
    EXPECT_TRUE(transport->has_orderly_close());
    EXPECT_FALSE(co_await transport->handshake());
    (void)co_await write_everything(*transport, "hello");
    co_await transport->close_orderly();
  });
  client.join();
  EXPECT_EQ(client_got, "hello");
  EXPECT_TRUE(closed);
}

TEST(TlsSessionTransport, HandshakeFailures) {
  struct Case {
    std::string name;
    std::string client_bytes; // sent raw, then the client closes
    bool ssl_category;        // else: the end of the stream
  };
  const std::vector<Case> cases = {
      {"not a client hello", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"the client leaves before its hello", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback net;
    std::thread client([&] {
      testing::TlsTestClient tls(net.port());
      ASSERT_TRUE(tls.send_raw(c.client_bytes));
      ::shutdown(tls.fd(), SHUT_WR);
      (void)tls.receive_raw(1 << 16, 5s);
    });
    boost::system::error_code error;
    testing::run_coro(net.io, [&]() -> asio::awaitable<void> {
      auto transport = co_await accept_tls(net.acceptor, false);
      error = co_await transport->handshake();
    });
    client.join();
    ASSERT_TRUE(error);
    if (c.ssl_category) {
      EXPECT_EQ(&error.category(), &asio::error::get_ssl_category()) << error.message();
      EXPECT_FALSE(error.message().empty());
    } else {
      EXPECT_EQ(error, asio::error::eof);
    }
  }
}

} // namespace
} // namespace kestrum
