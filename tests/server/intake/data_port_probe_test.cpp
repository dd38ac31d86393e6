// The data-port probe: the TCP prober against local listeners, and the tracker's runs
// over a registry with a scripted prober.

#include "intake/data_port_probe.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "async/event_loop.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/login_flow_fixture.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ProbeOutcome = DataPortProbeOutcome;
using testing::LineCapture;
using testing::run_coro;

// What the local peer of a probe does once it accepts.
// Backlogged: a listener whose accept queue is full, so the probe's connect stays under
// way (its handshake is never answered) until the limit.
enum class PeerBehaviour { SendOne, SendX, Silent, CloseAtOnce, NotListening, Backlogged };

// Accepts one connection on a loopback port and behaves as told.
asio::awaitable<void> serve_probe_peer(asio::ip::tcp::acceptor& acceptor, PeerBehaviour behaviour) {
  auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return;
  }
  if (behaviour == PeerBehaviour::SendOne || behaviour == PeerBehaviour::SendX) {
    const char byte = behaviour == PeerBehaviour::SendOne ? '1' : 'X';
    (void)co_await asio::async_write(socket, asio::buffer(&byte, 1),
                                     asio::as_tuple(asio::use_awaitable));
  }
  if (behaviour == PeerBehaviour::Silent) {
    // Holds the connection open until the probe gives up and closes it.
    std::array<char, 1> sink{};
    (void)co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
  }
}

TEST(DataPortProbeTest, TcpProbeJudgesThePeersFirstByte) {
  struct Row {
    PeerBehaviour behaviour;
    ProbeOutcome expected;
  };
  const std::vector<Row> rows = {
      {PeerBehaviour::SendOne, {ProbeOutcome::Result::Open, ProbeOutcome::Reason::None}},
      {PeerBehaviour::SendX, {ProbeOutcome::Result::Closed, ProbeOutcome::Reason::Unexpected}},
      {PeerBehaviour::Silent, {ProbeOutcome::Result::Closed, ProbeOutcome::Reason::Timeout}},
      {PeerBehaviour::CloseAtOnce, {ProbeOutcome::Result::Closed, ProbeOutcome::Reason::Eof}},
      {PeerBehaviour::NotListening, {ProbeOutcome::Result::Closed, ProbeOutcome::Reason::Refused}},
      {PeerBehaviour::Backlogged, {ProbeOutcome::Result::Closed, ProbeOutcome::Reason::Timeout}},
  };
  for (const Row& row : rows) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers;
    if (row.behaviour == PeerBehaviour::NotListening) {
      acceptor.close();
    } else if (row.behaviour == PeerBehaviour::Backlogged) {
      acceptor.listen(0);
      for (int i = 0; i < 4; ++i) {
        fillers.push_back(std::make_unique<asio::ip::tcp::socket>(io));
        fillers.back()->async_connect(acceptor.local_endpoint(), [](const boost::system::error_code&) {});
      }
    } else {
      asio::co_spawn(io, serve_probe_peer(acceptor, row.behaviour), asio::detached);
    }
    TcpDataPortProber prober(200ms);
    // Not until the io context runs dry: the fillers' connects would wait out the kernel's
    // retries (about two minutes).
    const ProbeOutcome outcome = testing::run_coro_beside_tasks(io, [&] {
      return prober.probe(Ipv4Address{127, 0, 0, 1}, port);
    });
    EXPECT_EQ(outcome, row.expected) << static_cast<int>(row.behaviour);
  }
}

// Only an outcome known as the connect returns settles a probe at its start (a refusal on
// this host's loopback); a port that listens leaves the rest of the probe to await.
TEST(DataPortProbeTest, TcpProbeStartSettlesARefusalAtOnce) {
  asio::io_context io;
  asio::ip::tcp::acceptor closed(io, {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t closed_port = closed.local_endpoint().port();
  closed.close();
  TcpDataPortProber prober(10s);
  DataPortProbeStart refused = prober.start(Ipv4Address{127, 0, 0, 1}, closed_port);
  EXPECT_EQ(refused.outcome,
            std::optional(ProbeOutcome{ProbeOutcome::Result::Closed, ProbeOutcome::Reason::Refused}));

  asio::ip::tcp::acceptor listening(io, {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(io, serve_probe_peer(listening, PeerBehaviour::SendOne), asio::detached);
  DataPortProbeStart open = prober.start(Ipv4Address{127, 0, 0, 1}, listening.local_endpoint().port());
  ASSERT_FALSE(open.outcome.has_value());
  const ProbeOutcome rest = run_coro(io, [&] { return std::move(open.rest); });
  EXPECT_EQ(rest, (ProbeOutcome{ProbeOutcome::Result::Open, ProbeOutcome::Reason::None}));
}

// A refused probe leaves its socket to the next probe on the thread: a run of refusals
// holds no more descriptors than one, and a probe after refusals still connects and
// reads the peer's first byte, or is refused again, as a probe on a new socket is.
TEST(DataPortProbeTest, ProbesAfterARefusalReuseItsSocketAndJudgeAlike) {
  const auto open_descriptors = [] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      ++count;
    }
    return count;
  };
  asio::io_context io;
  asio::ip::tcp::acceptor closed(io, {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t closed_port = closed.local_endpoint().port();
  closed.close();
  TcpDataPortProber prober(10s);
  const ProbeOutcome refused{ProbeOutcome::Result::Closed, ProbeOutcome::Reason::Refused};
  EXPECT_EQ(prober.start(Ipv4Address{127, 0, 0, 1}, closed_port).outcome, std::optional(refused));
  const std::size_t held = open_descriptors();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(prober.start(Ipv4Address{127, 0, 0, 1}, closed_port).outcome, std::optional(refused));
  }
  EXPECT_EQ(open_descriptors(), held);

  for (const PeerBehaviour behaviour : {PeerBehaviour::SendOne, PeerBehaviour::SendX}) {
    asio::ip::tcp::acceptor listening(io, {asio::ip::address_v4::loopback(), 0});
    asio::co_spawn(io, serve_probe_peer(listening, behaviour), asio::detached);
    DataPortProbeStart open = prober.start(Ipv4Address{127, 0, 0, 1}, listening.local_endpoint().port());
    ASSERT_FALSE(open.outcome.has_value());
    const ProbeOutcome expected =
        behaviour == PeerBehaviour::SendOne
            ? ProbeOutcome{ProbeOutcome::Result::Open, ProbeOutcome::Reason::None}
            : ProbeOutcome{ProbeOutcome::Result::Closed, ProbeOutcome::Reason::Unexpected};
    EXPECT_EQ(run_coro(io, [&] { return std::move(open.rest); }), expected);
    io.restart();
    EXPECT_EQ(prober.start(Ipv4Address{127, 0, 0, 1}, closed_port).outcome, std::optional(refused));
  }
}

// A probe stopped from outside (its task cancelled, as at the shutdown) ends at once,
// long before its limit, and does not count as timed out.
TEST(DataPortProbeTest, ACancelledTcpProbeEndsBeforeItsLimit) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  asio::co_spawn(io, serve_probe_peer(acceptor, PeerBehaviour::Silent), asio::detached);
  TcpDataPortProber prober(std::chrono::hours(1));
  asio::cancellation_signal stop;
  std::optional<ProbeOutcome> outcome;
  asio::co_spawn(io, prober.probe(Ipv4Address{127, 0, 0, 1}, port),
                 asio::bind_cancellation_slot(
                     stop.slot(), [&](const std::exception_ptr& error, ProbeOutcome answered) {
                       EXPECT_FALSE(error);
                       outcome = answered;
                     }));
  asio::steady_timer later(io, 50ms);
  later.async_wait([&](const boost::system::error_code&) {
    stop.emit(asio::cancellation_type::terminal);
  });
  io.run(); // the silent peer's read ends too, once the probe has closed its socket
  ASSERT_TRUE(outcome.has_value());
  EXPECT_NE(outcome->reason, ProbeOutcome::Reason::Timeout);
}

TEST(DataPortProbeTest, WordsOfTheOutcomes) {
  EXPECT_EQ(result_word(ProbeOutcome::Result::Open), "open");
  EXPECT_EQ(result_word(ProbeOutcome::Result::Skipped), "skipped");
  EXPECT_EQ(reason_word(ProbeOutcome::Reason::None), "-");
  EXPECT_EQ(reason_word(ProbeOutcome::Reason::Unreachable), "unreachable");
  EXPECT_EQ(reason_word(ProbeOutcome::Reason::Offline), "offline");
}

// A prober that records each probe, answers a set outcome, and holds each probe until
// released while `hold` is set.
class ScriptedProber final : public DataPortProber {
public:
  explicit ScriptedProber(asio::io_context& io) : gate_(io, asio::steady_timer::time_point::max()) {}

  asio::awaitable<ProbeOutcome> probe(Ipv4Address address, std::uint16_t port) override {
    calls.emplace_back(address, port);
    if (hold) {
      (void)co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return answer;
  }
  DataPortProbeStart start(Ipv4Address address, std::uint16_t port) override {
    if (!settle_at_start) {
      return DataPortProber::start(address, port);
    }
    calls.emplace_back(address, port);
    return {answer, {}};
  }
  void release() {
    hold = false;
    gate_.cancel();
  }

  ProbeOutcome answer{ProbeOutcome::Result::Open, ProbeOutcome::Reason::None};
  bool hold = false;
  bool settle_at_start = false; // every probe's outcome is known as it starts
  std::vector<std::pair<Ipv4Address, std::uint16_t>> calls;

private:
  asio::steady_timer gate_;
};

class DataPortProbeTrackerTest : public ::testing::Test {
protected:
  DataPortProbeTrackerTest()
      : prober_(std::make_shared<ScriptedProber>(io_)),
        tracker_(DataPortProbeTracker::create(harness_.registry, prober_, io_.get_executor())) {}

  // Runs the io context until every probe task has ended.
  void settle() { io_.run(); io_.restart(); }
  // Runs until the prober has been called `calls` times.
  void run_until_probed(std::size_t calls) {
    while (prober_->calls.size() < calls && io_.run_one() > 0) {
    }
  }
  std::uint16_t data_port_of(const SessionHandle& handle) {
    const auto snapshot = harness_.reg().snapshot_by_session(handle);
    return snapshot ? snapshot->identity.data_port : 0;
  }

  asio::io_context io_;
  RegistryHarness harness_;
  std::shared_ptr<ScriptedProber> prober_;
  std::shared_ptr<DataPortProbeTracker> tracker_;
  LineCapture lines_;
};

TEST_F(DataPortProbeTrackerTest, OnlyIpv4AndMappedAddressesWithAPortAreProbed) {
  const Ipv4Octets announced{203, 0, 113, 9};
  const SessionHandle firewalled =
      harness_.login({.name = "fw", .data_port = 0, .advertised = announced});
  const SessionHandle plain_v6 =
      harness_.login({.name = "six", .address = "2001:db8::5", .advertised = announced});
  const SessionHandle no_ipv4 = harness_.login({.name = "none", .address = "2001:db8::6"});
  const SessionHandle mapped =
      harness_.login({.name = "mapped", .address = "::ffff:10.0.0.5", .data_port = 6699,
                      .advertised = Ipv4Octets{10, 0, 0, 5}});
  for (const SessionHandle& handle : {firewalled, plain_v6, no_ipv4, mapped}) {
    tracker_->schedule(handle);
  }
  settle();

  ASSERT_EQ(prober_->calls.size(), 1u);
  EXPECT_EQ(prober_->calls[0].first, (Ipv4Address{10, 0, 0, 5}));
  EXPECT_EQ(prober_->calls[0].second, 6699);
  EXPECT_EQ(lines_.with_event("KESTRUM_DATA_PORT_PROBE"),
            std::vector<std::string>{"KESTRUM_DATA_PORT_PROBE user=mapped ip=::ffff:10.0.0.5 "
                                     "result=open reason=- port=6699"});
  EXPECT_EQ(tracker_->in_flight(), 0u);
}

TEST_F(DataPortProbeTrackerTest, AClosedPortBecomesFirewalledAndSkippedChangesNothing) {
  const SessionHandle closed = harness_.login(
      {.name = "ann", .address = "198.51.100.7", .data_port = 6699,
       .advertised = Ipv4Octets{198, 51, 100, 7}});
  prober_->answer = {ProbeOutcome::Result::Closed, ProbeOutcome::Reason::Unexpected};
  tracker_->schedule(closed);
  settle();
  EXPECT_EQ(data_port_of(closed), 0);
  EXPECT_EQ(lines_.with_event("KESTRUM_DATA_PORT_PROBE"),
            std::vector<std::string>{"KESTRUM_DATA_PORT_PROBE user=ann ip=198.51.100.7 "
                                     "result=closed reason=unexpected port=6699"});

  const SessionHandle offline = harness_.login(
      {.name = "bo", .data_port = 6700, .advertised = Ipv4Octets{198, 51, 100, 7}});
  prober_->answer = {ProbeOutcome::Result::Skipped, ProbeOutcome::Reason::Offline};
  tracker_->schedule(offline);
  settle();
  EXPECT_EQ(data_port_of(offline), 6700);
  EXPECT_TRUE(lines_.with_event("KESTRUM_DATA_PORT_PROBE_DEGRADED").empty());
}

TEST_F(DataPortProbeTrackerTest, SchedulesDuringAProbeGiveOneMoreRunOfTheCurrentPort) {
  const SessionHandle user = harness_.login(
      {.name = "cy", .data_port = 6699, .advertised = Ipv4Octets{198, 51, 100, 7}});
  prober_->hold = true;
  tracker_->schedule(user);
  run_until_probed(1);
  ASSERT_EQ(prober_->calls.size(), 1u);
  // The client announces another port meanwhile; three requests arrive.
  ASSERT_TRUE(harness_.reg().set_data_port(user, std::nullopt, 7000).has_value());
  tracker_->schedule(user);
  tracker_->schedule(user);
  tracker_->schedule(user);
  EXPECT_EQ(tracker_->in_flight(), 1u);
  prober_->release();
  settle();
  ASSERT_EQ(prober_->calls.size(), 2u);
  EXPECT_EQ(prober_->calls[1].second, 7000);
  EXPECT_EQ(tracker_->in_flight(), 0u);
}

TEST_F(DataPortProbeTrackerTest, ALogoutDuringTheProbeLogsTheResultAndChangesNothing) {
  const SessionHandle user = harness_.login(
      {.name = "dee", .data_port = 6699, .advertised = Ipv4Octets{198, 51, 100, 7}});
  prober_->hold = true;
  prober_->answer = {ProbeOutcome::Result::Closed, ProbeOutcome::Reason::Refused};
  tracker_->schedule(user);
  run_until_probed(1);
  SessionRegistryTestAccess::mark_closing(harness_.reg(), user);
  prober_->release();
  settle();
  EXPECT_EQ(lines_.with_event("KESTRUM_DATA_PORT_PROBE").size(), 1u);
  EXPECT_TRUE(lines_.with_event("KESTRUM_DATA_PORT_PROBE_DEGRADED").empty());
  ASSERT_EQ(harness_.reg().snapshots_by_username(nick_key("dee")).size(), 1u);
  EXPECT_EQ(harness_.reg().snapshots_by_username(nick_key("dee"))[0].identity.data_port, 6699);
}

TEST_F(DataPortProbeTrackerTest, StopEndsARunningProbeWithoutALine) {
  const SessionHandle user = harness_.login(
      {.name = "eve", .data_port = 6699, .advertised = Ipv4Octets{198, 51, 100, 7}});
  prober_->hold = true;
  tracker_->schedule(user);
  run_until_probed(1);
  run_coro(io_, [&] { return tracker_->stop(1s); });
  EXPECT_TRUE(lines_.with_event("KESTRUM_DATA_PORT_PROBE").empty());
  EXPECT_TRUE(lines_.with_event("KESTRUM_TASK_FAILED").empty());
  // Later requests start nothing.
  tracker_->schedule(user);
  settle();
  EXPECT_EQ(prober_->calls.size(), 1u);
  EXPECT_EQ(tracker_->in_flight(), 0u);
}

// A probe its start settles is reported by the schedule itself: nothing is left running
// and nothing waits for the loop. After the stop, a schedule probes nothing.
TEST_F(DataPortProbeTrackerTest, AProbeSettledAtItsStartIsReportedByTheScheduleItself) {
  const SessionHandle user = harness_.login(
      {.name = "gus", .address = "198.51.100.7", .data_port = 6699,
       .advertised = Ipv4Octets{198, 51, 100, 7}});
  prober_->settle_at_start = true;
  prober_->answer = {ProbeOutcome::Result::Closed, ProbeOutcome::Reason::Refused};
  tracker_->schedule(user);
  EXPECT_EQ(tracker_->in_flight(), 0u);
  EXPECT_EQ(prober_->calls.size(), 1u);
  EXPECT_EQ(lines_.with_event("KESTRUM_DATA_PORT_PROBE"),
            std::vector<std::string>{"KESTRUM_DATA_PORT_PROBE user=gus ip=198.51.100.7 "
                                     "result=closed reason=refused port=6699"});
  EXPECT_EQ(data_port_of(user), 0);

  run_coro(io_, [&] { return tracker_->stop(1s); });
  ASSERT_TRUE(harness_.reg().set_data_port(user, std::nullopt, 7000).has_value());
  tracker_->schedule(user);
  EXPECT_EQ(prober_->calls.size(), 1u);
  EXPECT_EQ(tracker_->in_flight(), 0u);
}

// Tells which thread ran the probe; the port is always open.
class ThreadOfProbe final : public DataPortProber {
public:
  asio::awaitable<ProbeOutcome> probe(Ipv4Address /*address*/, std::uint16_t /*port*/) override {
    ran_on.set_value(std::this_thread::get_id());
    co_return ProbeOutcome{ProbeOutcome::Result::Open, ProbeOutcome::Reason::None};
  }
  std::promise<std::thread::id> ran_on;
};

TEST_F(DataPortProbeTrackerTest, AProbeScheduledOnAnEventLoopRunsOnThatLoop) {
  const SessionHandle user = harness_.login(
      {.name = "fay", .data_port = 6699, .advertised = Ipv4Octets{198, 51, 100, 7}});
  const auto where = std::make_shared<ThreadOfProbe>();
  // The loop outlives the tracker: the tracker's tasks keep the loop's executor until
  // the tracker goes, and may not have let go of it when in_flight() reads 0.
  EventLoop loop(0);
  ASSERT_TRUE(loop.start().has_value());
  // The tracker's own executor is never run: a probe that went there would not run.
  const auto tracker = DataPortProbeTracker::create(harness_.registry, where, io_.get_executor());
  std::promise<std::thread::id> loop_thread;
  asio::post(loop.executor(), [&] {
    loop_thread.set_value(std::this_thread::get_id());
    tracker->schedule(user);
  });
  const std::thread::id loop_id = loop_thread.get_future().get();
  std::future<std::thread::id> probed = where->ran_on.get_future();
  ASSERT_EQ(probed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(probed.get(), loop_id);
  for (int i = 0; i < 1000 && tracker->in_flight() != 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(tracker->in_flight(), 0u);
  loop.stop();
  loop.join();
  loop.shut_down_context();
}

// On an event loop the closed ports found in one turn of its handlers are marked together
// behind that turn: none while the turn runs, every one (and only those that were closed)
// once it has ended.
TEST_F(DataPortProbeTrackerTest, MarksOfOneLoopTurnAreMadeTogetherBehindIt) {
  std::vector<SessionHandle> users;
  for (const char* name : {"ida", "jo", "kai"}) {
    users.push_back(harness_.login(
        {.name = name, .data_port = 6699, .advertised = Ipv4Octets{198, 51, 100, 7}}));
  }
  prober_->settle_at_start = true;
  prober_->answer = ProbeOutcome{ProbeOutcome::Result::Closed, ProbeOutcome::Reason::Refused};
  EventLoop loop(0);
  ASSERT_TRUE(loop.start().has_value());
  std::promise<std::vector<std::uint16_t>> during;
  asio::post(loop.executor(), [&] {
    for (const SessionHandle& user : users) {
      tracker_->schedule(user);
    }
    std::vector<std::uint16_t> ports;
    for (const SessionHandle& user : users) {
      ports.push_back(data_port_of(user));
    }
    during.set_value(std::move(ports));
  });
  EXPECT_EQ(during.get_future().get(), (std::vector<std::uint16_t>{6699, 6699, 6699}));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline &&
         std::ranges::any_of(users, [&](const SessionHandle& user) { return data_port_of(user) != 0; })) {
    std::this_thread::sleep_for(1ms);
  }
  for (const SessionHandle& user : users) {
    EXPECT_EQ(data_port_of(user), 0);
  }
  EXPECT_EQ(prober_->calls.size(), 3u);
  loop.stop();
  loop.join();
  loop.shut_down_context();
}

} // namespace
} // namespace kestrum