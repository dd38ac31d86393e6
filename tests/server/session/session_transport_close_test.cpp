// The transport close of an ended session over real loopback sockets.

#include "session/session_transport_close.hpp"

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

namespace kestrum {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A connected loopback pair on one io_context. Binding to port 0 lets the system pick a free port.
// No handler on io runs until a test calls run or poll, which is how the tests tell an immediate
// close from one left to background work.
struct Pair {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket client{io};
  tcp::socket server{io};

  // One thread can do both calls in turn: the listening socket's backlog completes the connect
  // before accept is called.
  Pair() {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  // Whether the client sees the end of the stream (true) or nothing yet (false).
  bool client_sees_close() {
    // Non-blocking, so a connection that is still open gives an error such as would_block at once,
    // and the answer is false instead of a hang.
    client.non_blocking(true);
    char byte = 0;
    boost::system::error_code error;
    client.read_some(asio::buffer(&byte, 1), error);
    return error == asio::error::eof || error == asio::error::connection_reset;
  }
  void wait_for_close() {
    // client_sees_close leaves the socket non-blocking, so blocking mode has to be restored for
    // this read to wait.
    client.non_blocking(false);
    char byte = 0;
    boost::system::error_code error;
    client.read_some(asio::buffer(&byte, 1), error);
    EXPECT_TRUE(error == asio::error::eof || error == asio::error::connection_reset)
        << error.message();
  }
};

TEST(SessionTransportCloseTest, NonLingeringEndsAndShutdownCloseAtOnce) {
  struct Case {
    const char* name;
    SessionError end;
    bool shutting_down;
  };
  const Case cases[] = {
      {"framing", SessionError::rejected(ProtocolRejection::Framing), false},
      {"peer closed", SessionError::of(SessionError::Kind::PeerClosed), false},
      {"refusal during shutdown", SessionError::wrong_message_type(8000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    auto watch = std::make_shared<WatchValue<bool>>(c.shutting_down);
    finish_session_transport(std::make_unique<TcpSessionTransport>(std::move(pair.server)), c.end, watch, 10s);
    pair.wait_for_close(); // no io.run(): nothing was left to a background task
  }
}

TEST(SessionTransportCloseTest, RefusalsLingerUntilTheTimeLimitOrTheShutdownWatch) {
  {
    SCOPED_TRACE("time limit");
    Pair pair;
    finish_session_transport(std::make_unique<TcpSessionTransport>(std::move(pair.server)),
                                   SessionError::of(SessionError::Kind::LoginTimeout), nullptr, 50ms);
    EXPECT_FALSE(pair.client_sees_close());
    // wait_for_close blocks this thread, so the context needs another one for its timer. run
    // returns once no work is left, so the join also shows that the linger leaves nothing
    // outstanding.
    std::thread runner([&] { pair.io.run(); });
    pair.wait_for_close();
    runner.join();
  }
  {
    SCOPED_TRACE("shutdown watch");
    Pair pair;
    auto watch = std::make_shared<WatchValue<bool>>(false);
    finish_session_transport(std::make_unique<TcpSessionTransport>(std::move(pair.server)),
        SessionError::registered_login_rejected(RegisteredLoginRejection::WrongPassword), watch,
        60s);
    // poll runs what is ready without waiting, so background work can start while the watch is
    // still false. The close that follows then comes from the change to true.
    pair.io.poll();
    EXPECT_FALSE(pair.client_sees_close());
    watch->set(true);
    std::thread runner([&] { pair.io.run(); });
    pair.wait_for_close(); // well before the 60 s limit
    runner.join();
  }
}

} // namespace
} // namespace kestrum
