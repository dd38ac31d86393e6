// The options of an accepted socket, and the accept loop over real loopback connections
// with a session limit of one: the refusal of a second client, the permit coming back, the stop path waiting for the
// last connection, a failing connection task cutting the others, and the pause when
// descriptors run out; then a burst waiting in the backlog, taken in bounded batches.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "intake/accept_loop.hpp"
#include "intake/socket_state.hpp"
#include "async/event_loop.hpp"
#include "core/diagnostic_line.hpp"
#include "intake/session_intakes.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Holds a session until its peer closes, whatever the stop watch says; a session whose
// first frame carries "boom" fails with an exception.
class PeerHeldSessions final : public ClientSessionIntake {
public:
  asio::awaitable<SessionError> serve_open_nap_session(ClientSessionStart start) override {
    if (start.replay.find("boom") != std::string::npos) {
      throw std::runtime_error("session failed");
    }
    char byte = 0;
    (void)co_await asio::async_read(start.stream, asio::buffer(&byte, 1),
                                    asio::as_tuple(asio::use_awaitable));
    co_return SessionError::of(SessionError::Kind::PeerClosed);
  }
};

std::string login_frame(const std::string& payload) {
  std::string out{static_cast<char>(payload.size()), 0, 2, 0};
  return out + payload;
}

struct Fixture {
  asio::io_context io;
  tcp::endpoint address;
  std::shared_ptr<ConnectionStopWatch> stop = std::make_shared<ConnectionStopWatch>(false);
  AsyncSemaphore limit = *AsyncSemaphore::create(1);
  std::shared_ptr<std::atomic<std::uint64_t>> task_count =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  SessionEventChannel events = SessionEventChannel::create(io.get_executor(), 4);
  std::optional<AcceptLoopOutcome> outcome;
  std::shared_ptr<LinkAcceptor> links; // none: links refused
  // Wraps the real acceptor (to inject accept failures); none: used as it is.
  std::function<std::shared_ptr<ConnectionAcceptor>(std::shared_ptr<ConnectionAcceptor>)> wrap;
  std::shared_ptr<ClientSessionIntake> sessions = std::make_shared<PeerHeldSessions>();
  // Changes the inputs before the loop starts (the loops connections go to); none: one.
  std::function<void(AcceptLoopInputs&)> adjust;

  void start() {
    auto bound = bind_tcp_listener(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
    ASSERT_TRUE(bound);
    address = bound->local_endpoint();
    auto context = OpenNapListenerContext::create(1024, 1028, 1028, SettingsDuration{60, 0});
    ASSERT_TRUE(context);
    auto intakes = stand_in_connection_intakes();
    intakes.client_sessions = sessions;
    context->intakes = std::make_shared<const ConnectionIntakes>(std::move(intakes));
    std::shared_ptr<ConnectionAcceptor> acceptor =
        std::make_shared<TcpConnectionAcceptor>(std::move(*bound), io.get_executor());
    if (wrap) {
      acceptor = wrap(std::move(acceptor));
    }
    AcceptLoopInputs inputs{
        std::move(acceptor),
        std::move(*context),
        limit,
        task_count,
        60,
        10,
        stop,
        events.sender,
        links,
        nullptr,
        io.get_executor()};
    if (adjust) {
      adjust(inputs);
    }
    asio::co_spawn(asio::make_strand(io), run_accept_loop(std::move(inputs)),
                   [this](std::exception_ptr, AcceptLoopOutcome end) { outcome = end; });
  }

  asio::awaitable<void> pause(std::chrono::milliseconds time) {
    asio::steady_timer timer(io, time);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Waits (a few seconds at most) until `done` holds.
  asio::awaitable<bool> until(const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) {
      co_await pause(5ms);
    }
    co_return done();
  }

  asio::awaitable<tcp::socket> connect_and_login(const std::string& payload) {
    tcp::socket client(io);
    co_await client.async_connect(address, asio::use_awaitable);
    const std::string frame = login_frame(payload);
    co_await asio::async_write(client, asio::buffer(frame), asio::use_awaitable);
    co_return client;
  }
};

// True when the server closed `client` (end of stream or reset).
asio::awaitable<bool> closed_by_server(tcp::socket& client) {
  char byte = 0;
  auto [error, read] =
      co_await asio::async_read(client, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  (void)read;
  co_return error == asio::error::eof || error == asio::error::connection_reset;
}

TEST(AcceptLoop, AnAcceptedSocketKeepsAliveAndSendsWithoutDelay) {
  asio::io_context io;
  auto listener = bind_tcp_listener(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(listener);
  tcp::socket client(io);
  client.connect(listener->local_endpoint());
  listener->non_blocking(false);
  tcp::socket accepted = listener->accept();
  ASSERT_FALSE(configure_accepted_socket(accepted, 60, 10));
  tcp::no_delay no_delay;
  accepted.get_option(no_delay);
  EXPECT_TRUE(no_delay.value());
  asio::socket_base::keep_alive keep_alive;
  accepted.get_option(keep_alive);
  EXPECT_TRUE(keep_alive.value());
}

// A listener that set the options on itself hands them to every socket it accepts, and
// one bound to a single address knows their local end; a wildcard listener does not.
TEST(AcceptLoop, AListenerPresetsItsAcceptedSocketsOptionsAndKnowsTheirLocalEnd) {
  asio::io_context io;
  auto bound = bind_tcp_listener(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
  ASSERT_TRUE(bound);
  const tcp::endpoint address = bound->local_endpoint();
  TcpConnectionAcceptor listener(std::move(*bound), io.get_executor());
  ASSERT_TRUE(listener.preset_accepted_socket_options(77, 13));
  EXPECT_EQ(listener.accepted_local_end(), std::optional(address));

  tcp::socket client(io);
  client.connect(address);
  std::optional<std::pair<boost::system::error_code, AcceptedSocket>> taken;
  for (int i = 0; i < 400 && !taken; ++i) {
    taken = listener.try_accept();
    if (!taken) {
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_TRUE(taken);
  ASSERT_FALSE(taken->first);
  // The peer's address comes with the accept: the session needs no call to read it.
  EXPECT_EQ(taken->second.peer(), std::optional(client.local_endpoint()));
  auto opened = taken->second.open_on(io.get_executor());
  ASSERT_TRUE(opened);
  EXPECT_FALSE(taken->second.is_open()) << "the descriptor belongs to the opened socket";
  tcp::socket& accepted = *opened;
  EXPECT_EQ(accepted.local_endpoint(), address);
  const auto option = [&](int level, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(accepted.native_handle(), level, name, &value, &length), 0);
    return value;
  };
  // The accept made it non-blocking and kept it from the programs the server starts;
  // the socket's own calls know it, with no call to make it so.
  EXPECT_NE(::fcntl(accepted.native_handle(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(accepted.native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  set_user_non_blocking(accepted, true);
  EXPECT_TRUE(accepted.non_blocking());
  char byte = 0;
  boost::system::error_code read_error;
  EXPECT_EQ(accepted.read_some(asio::buffer(&byte, 1), read_error), 0U);
  EXPECT_EQ(read_error, asio::error::would_block);
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 77);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 13);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);

  auto wildcard = bind_tcp_listener(io.get_executor(), {asio::ip::address_v4::any(), 0});
  ASSERT_TRUE(wildcard);
  const TcpConnectionAcceptor anywhere(std::move(*wildcard), io.get_executor());
  EXPECT_FALSE(anywhere.accepted_local_end().has_value());
}

TEST(AcceptLoop, LimitOfOneRefusesFreesAndStopsAfterTheLastConnection) {
  Fixture f;
  f.start();
  testing::run_coro(f.io, [&]() -> asio::awaitable<void> {
    auto first = co_await f.connect_and_login("first");
    EXPECT_TRUE(co_await f.until([&] { return f.task_count->load() == 1; }));
    EXPECT_EQ(f.limit.available_permits(), 0U);

    // The second client is closed without a word and its refusal is queued.
    auto second = co_await f.connect_and_login("second");
    const auto second_address = second.local_endpoint();
    EXPECT_TRUE(co_await closed_by_server(second));
    auto refused = f.events.receiver.try_take();
    EXPECT_TRUE(refused && refused->variant() == SessionEvent::kRefusedAtSessionLimit);
    if (refused) {
      EXPECT_EQ(refused->peer, second_address);
    }
    EXPECT_EQ(f.task_count->load(), 1U);

    // The first client leaves: its permit comes back and the next client is admitted.
    first.close();
    EXPECT_TRUE(co_await f.until([&] { return f.limit.available_permits() == 1; }));
    EXPECT_EQ(f.task_count->load(), 0U);
    auto third = co_await f.connect_and_login("third");
    EXPECT_TRUE(co_await f.until([&] { return f.task_count->load() == 1; }));

    // A false "change" keeps the loop going; true stops it, but only once the last
    // connection has ended.
    f.stop->set(false);
    co_await f.pause(30ms);
    EXPECT_FALSE(f.outcome);
    f.stop->set(true);
    co_await f.pause(50ms);
    EXPECT_FALSE(f.outcome) << "stopped while a connection was still open";
    tcp::socket late(f.io);
    auto [refused_connect] =
        co_await late.async_connect(f.address, asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(refused_connect) << "the listening socket is closed on stop";
    third.close();
    EXPECT_TRUE(co_await f.until([&] { return f.outcome.has_value(); }));
  });
  ASSERT_TRUE(f.outcome);
  EXPECT_EQ(f.outcome->kind, AcceptLoopOutcome::Kind::Stopped);
  EXPECT_EQ(f.task_count->load(), 0U);
  EXPECT_EQ(f.limit.available_permits(), 1U);
}

// Records each link login it is handed.
class RecordingLinkAcceptor final : public LinkAcceptor {
public:
  asio::awaitable<SessionError> accept_server_link(LinkLoginStart start) override {
    logins.emplace_back(std::string(start.login.payload.view()), start.big_endian_headers);
    co_return SessionError::of(SessionError::Kind::PeerClosed);
  }
  std::vector<std::pair<std::string, bool>> logins;
};

TEST(AcceptLoop, WellFormedLinkLoginsOfEitherByteOrderReachTheLinkAcceptor) {
  Fixture f;
  auto links = std::make_shared<RecordingLinkAcceptor>();
  f.links = links;
  f.start();
  const std::string login = "this.example 8888 peer.example 19 7 Root \"KESTRUM 1.3.20\" Root 7";
  const std::string big_endian = std::string("\x00\x02\x03\x98" "00", 6) +
                                 static_cast<char>(login.size() >> 8) +
                                 static_cast<char>(login.size() & 0xFF) + "\x1f\x40" + login;
  const std::string little_endian = std::string{static_cast<char>(login.size()), 0, 0x40, 0x1f} + login;
  testing::run_coro(f.io, [&]() -> asio::awaitable<void> {
    for (const std::string& bytes : {big_endian, little_endian}) {
      tcp::socket client(f.io);
      co_await client.async_connect(f.address, asio::use_awaitable);
      co_await asio::async_write(client, asio::buffer(bytes), asio::use_awaitable);
      const std::size_t before = links->logins.size();
      EXPECT_TRUE(co_await f.until([&] { return links->logins.size() == before + 1; }));
    }
    f.stop->set(true);
    EXPECT_TRUE(co_await f.until([&] { return f.outcome.has_value(); }));
  });
  EXPECT_EQ(links->logins, (std::vector<std::pair<std::string, bool>>{{login, true}, {login, false}}));
}

TEST(AcceptLoop, AFailingConnectionTaskEndsTheLoopAndCutsTheOthers) {
  Fixture f;
  f.limit = *AsyncSemaphore::create(2);
  f.start();
  testing::run_coro(f.io, [&]() -> asio::awaitable<void> {
    auto held = co_await f.connect_and_login("held");
    EXPECT_TRUE(co_await f.until([&] { return f.task_count->load() == 1; }));
    auto failing = co_await f.connect_and_login("boom");
    EXPECT_TRUE(co_await f.until([&] { return f.outcome.has_value(); }));
    EXPECT_TRUE(co_await closed_by_server(held)) << "the other connection is aborted";
  });
  ASSERT_TRUE(f.outcome);
  EXPECT_EQ(f.outcome->kind, AcceptLoopOutcome::Kind::TaskFailed);
}

// Fails its first `failures` accepts with `error`, then accepts for real.
class FailingFirstAccepts final : public ConnectionAcceptor {
public:
  FailingFirstAccepts(std::shared_ptr<ConnectionAcceptor> inner, int failures,
                      boost::system::error_code error, asio::any_io_executor executor)
      : inner_(std::move(inner)), failures_(failures), error_(error),
        executor_(std::move(executor)) {}
  asio::awaitable<std::pair<boost::system::error_code, AcceptedSocket>> accept() override {
    if (failures_ > 0) {
      --failures_;
      co_return std::pair(error_, AcceptedSocket());
    }
    co_return co_await inner_->accept();
  }
  void close() override { inner_->close(); }

private:
  std::shared_ptr<ConnectionAcceptor> inner_;
  int failures_;
  boost::system::error_code error_;
  asio::any_io_executor executor_;
};

// Running out of descriptors must not end the listener (and every session on it): the
// loop pauses, reports once and accepts again. Any other accept failure still ends it.
TEST(AcceptLoop, DescriptorExhaustionPausesInsteadOfEndingTheLoop) {
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  Fixture f;
  f.wrap = [&](std::shared_ptr<ConnectionAcceptor> inner) -> std::shared_ptr<ConnectionAcceptor> {
    return std::make_shared<FailingFirstAccepts>(
        std::move(inner), 3, boost::system::error_code(EMFILE, boost::system::system_category()),
        f.io.get_executor());
  };
  f.start();
  testing::run_coro(f.io, [&]() -> asio::awaitable<void> {
    auto client = co_await f.connect_and_login("patient");
    EXPECT_TRUE(co_await f.until([&] { return f.task_count->load() == 1; }))
        << "the connection waiting in the backlog was never served";
    EXPECT_FALSE(f.outcome);
    f.stop->set(true);
    client.close();
    EXPECT_TRUE(co_await f.until([&] { return f.outcome.has_value(); }));
  });
  ASSERT_TRUE(f.outcome);
  EXPECT_EQ(f.outcome->kind, AcceptLoopOutcome::Kind::Stopped);
  int paused = 0;
  for (const auto& line : lines) {
    paused += line.starts_with("KESTRUM_ACCEPT_PAUSED ") ? 1 : 0;
  }
  EXPECT_EQ(paused, 1) << "one report per spell of exhaustion";

  Fixture g;
  g.wrap = [&](std::shared_ptr<ConnectionAcceptor> inner) -> std::shared_ptr<ConnectionAcceptor> {
    return std::make_shared<FailingFirstAccepts>(
        std::move(inner), 1, boost::system::error_code(EBADF, boost::system::system_category()),
        g.io.get_executor());
  };
  g.start();
  testing::run_coro(g.io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await g.until([&] { return g.outcome.has_value(); }));
  });
  ASSERT_TRUE(g.outcome);
  EXPECT_EQ(g.outcome->kind, AcceptLoopOutcome::Kind::AcceptFailed);
}

// Counts the sessions it is handed and holds each until its peer closes.
class CountingSessions final : public ClientSessionIntake {
public:
  asio::awaitable<SessionError> serve_open_nap_session(ClientSessionStart start) override {
    served.fetch_add(1);
    char byte = 0;
    (void)co_await asio::async_read(start.stream, asio::buffer(&byte, 1),
                                    asio::as_tuple(asio::use_awaitable));
    co_return SessionError::of(SessionError::Kind::PeerClosed);
  }
  std::atomic<std::size_t> served{0};
};

// Clients that connected and sent their login before the server's loop ran: the burst
// of a reconnect after a restart, all of it waiting in the backlog.
std::vector<tcp::socket> connect_before_the_loop_runs(asio::io_context& client_io,
                                                      const tcp::endpoint& address, std::size_t count) {
  std::vector<tcp::socket> clients;
  for (std::size_t i = 0; i < count; ++i) {
    clients.emplace_back(client_io).connect(address);
    asio::write(clients.back(), asio::buffer(login_frame("burst")));
  }
  return clients;
}

// The accept loop shares its loop with the sessions already there. Taken one per turn of
// that loop, a burst drains no faster than the loop's other work turns over, and the
// backlog overflows; taken all at once, the other work waits for the whole burst.
// `turn` stands for that other work: one handler that queues itself again each time.
TEST(AcceptLoop, ABurstInTheBacklogIsTakenInBatchesBetweenTheLoopsOtherWork) {
  constexpr std::size_t kClients = 200;
  constexpr std::size_t kMostInOneTurn = 64; // the batch bound of accept_loop.hpp
  Fixture f;
  f.limit = *AsyncSemaphore::create(kClients);
  const auto sessions = std::make_shared<CountingSessions>();
  f.sessions = sessions;
  f.start();
  asio::io_context client_io;
  std::vector<tcp::socket> clients = connect_before_the_loop_runs(client_io, f.address, kClients);
  std::vector<std::uint64_t> taken_at_each_turn;
  testing::run_coro(f.io, [&]() -> asio::awaitable<void> {
    while (f.task_count->load() < kClients && taken_at_each_turn.size() < 10 * kClients) {
      co_await asio::post(f.io, asio::use_awaitable);
      taken_at_each_turn.push_back(f.task_count->load());
    }
    EXPECT_TRUE(co_await f.until([&] { return sessions->served.load() == kClients; }))
        << sessions->served.load() << " of " << kClients << " sessions served";
    f.stop->set(true);
    for (tcp::socket& client : clients) {
      client.close();
    }
    EXPECT_TRUE(co_await f.until([&] { return f.outcome.has_value(); }));
  });
  ASSERT_EQ(taken_at_each_turn.back(), kClients);
  EXPECT_LT(taken_at_each_turn.size(), kClients / 4)
      << "the burst was taken a connection or so per turn of the loop's other work";
  std::uint64_t before = 0;
  for (const std::uint64_t taken : taken_at_each_turn) {
    EXPECT_LE(taken - before, kMostInOneTurn) << "the other work waited for more than a batch";
    before = taken;
  }
  ASSERT_TRUE(f.outcome);
  EXPECT_EQ(f.outcome->kind, AcceptLoopOutcome::Kind::Stopped);
  EXPECT_EQ(f.task_count->load(), 0U);
}

// Forwards to the real acceptor, but fails the `at`-th take from the backlog (counted
// from 1) with `error`, once.
class FailingOneTake final : public ConnectionAcceptor {
public:
  FailingOneTake(std::shared_ptr<ConnectionAcceptor> inner, int at, boost::system::error_code error,
                 asio::any_io_executor executor)
      : inner_(std::move(inner)), at_(at), error_(error), executor_(std::move(executor)) {}
  asio::awaitable<std::pair<boost::system::error_code, AcceptedSocket>> accept() override {
    co_return co_await inner_->accept();
  }
  std::optional<std::pair<boost::system::error_code, AcceptedSocket>> try_accept() override {
    if (--at_ == 0) {
      return std::pair(error_, AcceptedSocket());
    }
    return inner_->try_accept();
  }
  void close() override { inner_->close(); }

private:
  std::shared_ptr<ConnectionAcceptor> inner_;
  int at_;
  boost::system::error_code error_;
  asio::any_io_executor executor_;
};

// A failure met while a burst is taken from the backlog is handled as one met by the
// waiting accept: running out of descriptors only holds accepting back, any other
// failure ends the loop.
TEST(AcceptLoop, AFailureWithinABurstIsHandledAsAnAcceptFailure) {
  struct Case {
    int error;
    bool ends_the_loop;
  };
  for (const Case c : {Case{EMFILE, false}, Case{EBADF, true}}) {
    SCOPED_TRACE(c.error);
    constexpr std::size_t kClients = 6;
    Fixture f;
    f.limit = *AsyncSemaphore::create(kClients);
    const auto sessions = std::make_shared<CountingSessions>();
    f.sessions = sessions;
    f.wrap = [&](std::shared_ptr<ConnectionAcceptor> inner) -> std::shared_ptr<ConnectionAcceptor> {
      return std::make_shared<FailingOneTake>(
          std::move(inner), 3, boost::system::error_code(c.error, boost::system::system_category()),
          f.io.get_executor());
    };
    f.start();
    asio::io_context client_io;
    std::vector<tcp::socket> clients = connect_before_the_loop_runs(client_io, f.address, kClients);
    testing::run_coro(f.io, [&]() -> asio::awaitable<void> {
      if (c.ends_the_loop) {
        EXPECT_TRUE(co_await f.until([&] { return f.outcome.has_value(); }));
        co_return;
      }
      EXPECT_TRUE(co_await f.until([&] { return sessions->served.load() == kClients; }))
          << sessions->served.load() << " of " << kClients << " sessions served";
      EXPECT_FALSE(f.outcome);
      f.stop->set(true);
      for (tcp::socket& client : clients) {
        client.close();
      }
      EXPECT_TRUE(co_await f.until([&] { return f.outcome.has_value(); }));
    });
    ASSERT_TRUE(f.outcome);
    if (c.ends_the_loop) {
      EXPECT_EQ(f.outcome->kind, AcceptLoopOutcome::Kind::AcceptFailed);
      EXPECT_EQ(f.outcome->error.value(), c.error);
    } else {
      EXPECT_EQ(f.outcome->kind, AcceptLoopOutcome::Kind::Stopped);
    }
  }
}

// Writes down the loop each session runs on and whether its socket was set up for it
// (on that loop's reactor, with keepalive and TCP_NODELAY), then holds it until its
// peer closes.
class LoopRecordingSessions final : public ClientSessionIntake {
public:
  asio::awaitable<SessionError> serve_open_nap_session(ClientSessionStart start) override {
    const auto here = co_await asio::this_coro::executor;
    asio::socket_base::keep_alive keep_alive;
    start.stream.get_option(keep_alive);
    tcp::no_delay no_delay;
    start.stream.get_option(no_delay);
    const bool set_up = keep_alive.value() && no_delay.value() &&
                        &asio::query(start.stream.get_executor(), asio::execution::context) ==
                            &asio::query(here, asio::execution::context);
    {
      const std::lock_guard lock(mutex_);
      loops_.push_back(LoopWakeQueue::current());
      not_set_up_ += set_up ? 0 : 1;
    }
    char byte = 0;
    (void)co_await asio::async_read(start.stream, asio::buffer(&byte, 1),
                                    asio::as_tuple(asio::use_awaitable));
    co_return SessionError::of(SessionError::Kind::PeerClosed);
  }

  [[nodiscard]] std::vector<LoopWakeQueue*> loops() const {
    const std::lock_guard lock(mutex_);
    return loops_;
  }
  [[nodiscard]] std::size_t not_set_up() const {
    const std::lock_guard lock(mutex_);
    return not_set_up_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<LoopWakeQueue*> loops_;
  std::size_t not_set_up_ = 0;
};

TEST(AcceptLoop, ConnectionsSpreadOverTheLoopsAndLiveOnTheirLoop) {
  // Declared first, so destroyed last: the loops stop and join before the accept loop's
  // context goes, and a connection task that ends on its loop during teardown finds it.
  Fixture f;
  std::vector<std::unique_ptr<EventLoop>> loops;
  for (std::size_t i = 0; i < 3; ++i) {
    loops.push_back(std::make_unique<EventLoop>(i));
    ASSERT_TRUE(loops.back()->start());
  }
  const auto balancer = LoopBalancer::create(3);
  const auto sessions = std::make_shared<LoopRecordingSessions>();
  f.limit = *AsyncSemaphore::create(20);
  f.sessions = sessions;
  f.adjust = [&](AcceptLoopInputs& inputs) {
    for (const auto& loop : loops) {
      inputs.loops.push_back(ConnectionLoop{loop->executor(), inputs.context, inputs.session_events});
    }
    inputs.balancer = balancer;
  };
  f.start();
  const auto count_on = [&](std::size_t loop, std::size_t from) {
    const auto seen = sessions->loops();
    std::size_t count = 0;
    for (std::size_t i = from; i < seen.size(); ++i) {
      count += seen[i] == &loops[loop]->wake_queue() ? 1 : 0;
    }
    return count;
  };
  testing::run_coro(f.io, [&]() -> asio::awaitable<void> {
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 9; ++i) {
      clients.push_back(co_await f.connect_and_login("spread"));
      EXPECT_TRUE(co_await f.until([&] { return sessions->loops().size() == clients.size(); }));
    }
    for (std::size_t loop = 0; loop < 3; ++loop) {
      EXPECT_EQ(count_on(loop, 0), 3U) << "loop " << loop;
      EXPECT_EQ(balancer->live(loop), 3U) << "loop " << loop;
    }

    // The three sessions of loop 0 end; the next three connections all go there.
    for (std::size_t i = 0; i < clients.size(); i += 3) {
      clients[i].close();
    }
    EXPECT_TRUE(co_await f.until([&] { return balancer->live(0) == 0; }));
    for (int i = 0; i < 3; ++i) {
      clients.push_back(co_await f.connect_and_login("refill"));
      EXPECT_TRUE(co_await f.until([&] { return sessions->loops().size() == 10U + i; }));
    }
    EXPECT_EQ(count_on(0, 9), 3U) << "the least loaded loop takes the new connections";
    EXPECT_EQ(sessions->not_set_up(), 0U) << "a socket without its options or off its loop";

    f.stop->set(true);
    for (tcp::socket& client : clients) {
      client.close();
    }
    EXPECT_TRUE(co_await f.until([&] { return f.outcome.has_value(); }));
  });
  ASSERT_TRUE(f.outcome);
  EXPECT_EQ(f.outcome->kind, AcceptLoopOutcome::Kind::Stopped);
  EXPECT_EQ(f.task_count->load(), 0U);
  for (std::size_t loop = 0; loop < 3; ++loop) {
    EXPECT_EQ(balancer->live(loop), 0U);
  }
}

} // namespace
} // namespace kestrum
