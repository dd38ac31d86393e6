// The outbound link task of one configured server: its reconnect delays (on a fake
// clock with a fixed random value), the build fallback, the link to itself, and the
// reservation that every attempt gives back.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "async/race.hpp"
#include "links/connect/outbound_link_task.hpp"
#include "server/links/connect/unadmitted_link_port.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/open_nap_tls_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::milliseconds;
using namespace std::chrono_literals;
using namespace kestrum::race_operators;
using kestrum::race_operators::operator&&;

TEST(OutboundLinkDelay, SleepSpreadsTheDelayByATenth) {
  struct Case {
    milliseconds delay;
    std::uint16_t random;
    milliseconds sleep;
  };
  const std::vector<Case> cases = {
      {30s, 0, 27s},
      {30s, 6000, 33s},                  // the largest spread: span 6001
      {30s, 6001, 27s},                  // reduced modulo the span
      {3600s, 0, 3240s},
      {3600s, 65535, milliseconds(3305535)}, // the random part never exceeds 65,535 ms
      {9ms, 65535, 9ms},                 // below 10 ms: exactly the delay
      {10ms, 65535, 9ms},                // span (10/5)|1 = 3: 65535 mod 3 = 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(link_reconnect_sleep(c.delay, c.random), c.sleep)
        << c.delay.count() << " " << c.random;
  }
}

TEST(OutboundLinkDelay, DoublesWhileAttemptsEndEarlyUpToAnHour) {
  const milliseconds interval = 30s;
  struct Case {
    milliseconds delay;
    LinkAttemptResult result;
    milliseconds lasted;
    milliseconds next;
  };
  const std::vector<Case> cases = {
      {30s, LinkAttemptResult::Ended, 0ms, 60s},
      {60s, LinkAttemptResult::Ended, 29s, 120s},
      {2000s, LinkAttemptResult::Ended, 0ms, 3600s},
      {3600s, LinkAttemptResult::Ended, 0ms, 3600s},
      {120s, LinkAttemptResult::Ended, std::chrono::hours(2), 30s}, // a link that stayed up
      {120s, LinkAttemptResult::NoBackoff, 0ms, 30s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_link_reconnect_delay(c.delay, interval, c.result, c.lasted), c.next)
        << c.delay.count();
  }
}

// Time that moves only when the task sleeps. Each sleep is recorded; with `instant`
// it returns at once (advancing the time), else it waits until cancelled.
class TaskTestClock final : public LinkSupervisorClock {
public:
  time_point now() const override { return now_; }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    sleeps.push_back(std::chrono::duration_cast<milliseconds>(deadline - now_));
    if (on_sleep) {
      on_sleep(sleeps.size());
    }
    if (instant) {
      now_ = deadline;
      co_return;
    }
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  std::vector<milliseconds> sleeps;
  std::function<void(std::size_t)> on_sleep;
  bool instant = true;

private:
  time_point now_{};
};

struct TaskTestPasswords final : LinkPasswordSource {
  std::optional<SecretBytes> password(std::string_view, std::uint16_t) const override {
    std::string text = "pw";
    return SecretBytes::take(text);
  }
  std::optional<SecretBytes> remote_password(std::string_view, std::uint16_t) const override {
    return std::nullopt;
  }
};

struct OutboundTaskFixture : ::testing::Test {
  asio::io_context io;
  BlockingPool pool{4};
  std::shared_ptr<TaskTestClock> clock = std::make_shared<TaskTestClock>();
  std::shared_ptr<SharedLinkRegistry> registry =
      std::make_shared<SharedLinkRegistry>(LinkRegistryConfig{11, 8192, {}});
  WatchValue<LinkedServerEntry> settings{LinkedServerEntry{}};
  WatchValue<bool> stop{false};
  std::uint64_t generations = 0;

  std::shared_ptr<OutboundLinkServices> services(bool identity) {
    auto s = std::make_shared<OutboundLinkServices>();
    s->registry = registry;
    if (identity) {
      s->local = LinkIdentity{"north.example", "KESTRUM 1.3.20", "NorthConsole", 11};
      s->local_build = "19";
    }
    s->passwords = std::make_shared<TaskTestPasswords>();
    s->pool = &pool;
    s->next_generation = [this] { return ++generations; };
    s->time_limit = [] { return milliseconds(2000); };
    s->clock = clock;
    s->random = [] { return std::uint16_t{0}; };
    s->admit = testing::unadmitted_link_port(registry);
    return s;
  }

  static LinkedServerEntry peer_entry(std::uint16_t port, std::int64_t reconnect_seconds = 30) {
    LinkedServerEntry entry;
    entry.key = "south.example";
    entry.host = "South.Example";
    entry.port = port;
    entry.lan_override_ip = "127.0.0.1";
    entry.options.reconnect_seconds = reconnect_seconds;
    return entry;
  }

  // Runs the task until it ends; it is stopped after `sleeps` sleeps.
  void run_task(std::shared_ptr<OutboundLinkServices> s, std::size_t sleeps) {
    clock->on_sleep = [this, sleeps](std::size_t count) {
      if (count == sleeps) {
        stop.set(true);
      }
    };
    OutboundLinkTaskInputs inputs{settings.subscribe(io.get_executor()),
                                  stop.subscribe(io.get_executor()), "north.example", 7001, nullptr};
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      co_await run_outbound_link_builder(s, std::move(inputs));
    });
  }

  // A port where nothing listens: each dial is refused at once.
  std::uint16_t closed_port() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
  }
};

TEST_F(OutboundTaskFixture, WithoutAnIdentityEveryAttemptIsSkippedAndTheDelayNeverGrows) {
  settings.set(peer_entry(closed_port()));
  run_task(services(false), 3);
  EXPECT_EQ(clock->sleeps, (std::vector<milliseconds>{27s, 27s, 27s}));
  EXPECT_TRUE(registry->lock()->topology().neighbours().contains("south.example"));
}

TEST_F(OutboundTaskFixture, RefusedConnectionsDoubleTheDelayAndLeaveNoReservation) {
  settings.set(peer_entry(closed_port()));
  run_task(services(true), 4);
  EXPECT_EQ(clock->sleeps, (std::vector<milliseconds>{27s, 54s, 108s, 216s}));
  EXPECT_EQ(registry->lock()->reservation("south.example"), nullptr);
  EXPECT_EQ(generations, 4U);
}

TEST_F(OutboundTaskFixture, ASmallIntervalIsSleptExactly) {
  LinkedServerEntry entry = peer_entry(closed_port(), 0);
  settings.set(entry);
  run_task(services(false), 2);
  EXPECT_EQ(clock->sleeps, (std::vector<milliseconds>{0ms, 0ms}));
}

TEST_F(OutboundTaskFixture, ConfigurationChangesAreTakenUpWhileSleeping) {
  settings.set(peer_entry(closed_port()));
  clock->instant = false;
  auto s = services(false);
  OutboundLinkTaskInputs inputs{settings.subscribe(io.get_executor()),
                                stop.subscribe(io.get_executor()), "north.example", 7001, nullptr};
  std::vector<std::size_t> seen;
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    auto steer = [&]() -> asio::awaitable<void> {
      asio::steady_timer tick(io);
      const auto wait_for_sleeps = [&](std::size_t count) -> asio::awaitable<void> {
        while (clock->sleeps.size() < count) {
          tick.expires_after(1ms);
          co_await tick.async_wait(asio::use_awaitable);
        }
      };
      co_await wait_for_sleeps(1);
      // A new interval while sleeping: an attempt at once, then a sleep of the new one.
      LinkedServerEntry changed = peer_entry(closed_port(), 60);
      settings.set(changed);
      co_await wait_for_sleeps(2);
      // Auto-reconnect off: the task waits without a timer; on again: it dials at once.
      changed.options.auto_reconnect = false;
      settings.set(changed);
      tick.expires_after(20ms);
      co_await tick.async_wait(asio::use_awaitable);
      seen.push_back(clock->sleeps.size());
      changed.options.auto_reconnect = true;
      settings.set(changed);
      co_await wait_for_sleeps(3);
      stop.set(true);
    };
    co_await (run_outbound_link_builder(s, std::move(inputs)) && steer());
  });
  EXPECT_EQ(clock->sleeps, (std::vector<milliseconds>{27s, 54s, 54s}));
  EXPECT_EQ(seen, std::vector<std::size_t>{2});
}

// A peer that refuses the first login (build 19) and answers the second with `reply`.
asio::awaitable<void> fallback_peer(tcp::acceptor& acceptor, std::string reply,
                                    std::vector<std::string>* builds) {
  for (int round = 0; round < 2; ++round) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    PlainLinkStream stream(std::move(socket));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    (void)co_await read_link_frame_within(stream, 65535, true, deadline);
    auto login = co_await read_link_frame_within(stream, 65535, true, deadline);
    if (!login || !*login) {
      co_return;
    }
    builds->push_back(parse_link_login(**login, false)->network_build);
    const LinkFrame answer = round == 0
                                 ? *make_link_frame(0, protocol::SharedBytes::copy_of("old"))
                                 : *make_link_frame(8001, protocol::SharedBytes::copy_of(reply));
    auto bytes = encode_link_frame(answer, 65535, true);
    (void)co_await write_frame_within(stream, std::move(*bytes), deadline);
  }
}

TEST_F(OutboundTaskFixture, RefusedBuild19FallsBackOnceAndALinkToItselfIsDropped) {
  struct Case {
    const char* name;
    std::string reply;
    LinkAttemptResult result;
  };
  const std::vector<Case> cases = {
      {"a peer of build 18", "south.example 22 SouthConsole KESTRUM-1.3.20", LinkAttemptResult::Ended},
      {"this server itself", "north.example 11 OtherConsole KESTRUM-1.3.20", LinkAttemptResult::NoBackoff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLines captured;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    {
      auto guard = registry->lock();
      guard->topology().add_neighbour("south.example");
      ASSERT_TRUE(guard->reserve_outbound("south.example", 9));
    }
    LinkAttempt attempt;
    attempt.host = "Example";
    attempt.dial_address = "127.0.0.1";
    attempt.server_name = "south.example";
    attempt.port = acceptor.local_endpoint().port();
    attempt.generation = 9;
    std::string pw = "pw";
    attempt.password = SecretBytes::take(pw);
    attempt.local_host = "north.example";
    attempt.local_port = 7001;
    std::vector<std::string> builds;
    LinkAttemptResult result = LinkAttemptResult::Stop;
    auto s = services(true);
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      auto attempt_run = [&]() -> asio::awaitable<void> {
        WatchSubscription<bool> attempt_stop = stop.subscribe(io.get_executor());
        result = co_await run_link_attempt(s, std::move(attempt), std::move(attempt_stop));
      };
      co_await (attempt_run() && fallback_peer(acceptor, c.reply, &builds));
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(builds, (std::vector<std::string>{"19", "18"}));
    const std::string fallback = "KESTRUM_SERVER_LINK_BUILD_FALLBACK host=example port=" +
                                 std::to_string(acceptor.local_endpoint().port()) +
                                 " from=19 to=18\n";
    ASSERT_GE(captured.lines.size(), 3U);
    EXPECT_NE(captured.lines[0].find("KESTRUM_SERVER_LINK_REFUSED"), std::string::npos);
    EXPECT_EQ(captured.lines[1], fallback);
    EXPECT_NE(captured.lines[2].find("KESTRUM_SERVER_LINK_DIALECT direction=outbound host=example"),
              std::string::npos);
    EXPECT_NE(captured.lines[2].find("network_build=18"), std::string::npos);
    EXPECT_EQ(registry->lock()->reservation("south.example"), nullptr);
  }
}

} // namespace
} // namespace kestrum

namespace kestrum {
namespace {

TEST_F(OutboundTaskFixture, AStopWhileConnectingEndsTheTaskWithoutASleep) {
  // A listener whose one-place accept queue is taken: the next connection hangs.
  tcp::acceptor full(io);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  full.listen(0);
  tcp::socket queued(io);
  queued.connect(full.local_endpoint());
  settings.set(peer_entry(full.local_endpoint().port()));
  auto s = services(true);
  s->time_limit = [] { return milliseconds(60000); };
  OutboundLinkTaskInputs inputs{settings.subscribe(io.get_executor()),
                                stop.subscribe(io.get_executor()), "north.example", 7001, nullptr};
  bool reserved_while_connecting = false;
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    auto steer = [&]() -> asio::awaitable<void> {
      asio::steady_timer tick(io);
      while (registry->lock()->reservation("south.example") == nullptr) {
        tick.expires_after(1ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      tick.expires_after(200ms);
      co_await tick.async_wait(asio::use_awaitable);
      reserved_while_connecting = registry->lock()->reservation("south.example") != nullptr;
      stop.set(true);
    };
    co_await (run_outbound_link_builder(s, std::move(inputs)) && steer());
  });
  EXPECT_TRUE(reserved_while_connecting);
  EXPECT_TRUE(clock->sleeps.empty());
  EXPECT_EQ(registry->lock()->reservation("south.example"), nullptr);
}

} // namespace
} // namespace kestrum

namespace kestrum {
namespace {

// One step of a peer that takes the dial: send a frame, or read one.
struct StalledPeerStep {
  bool send = true;
  std::uint16_t type = 0;
  std::string payload;
};

// Accepts one dial, reads the hello and the login, plays `steps`, then (with
// `await_tls_hello`) waits for the first bytes of the dialler's TLS handshake. From there
// it never answers: `silent` is set and it reads until the dialler closes.
asio::awaitable<void> stalled_peer(tcp::acceptor& acceptor, std::vector<StalledPeerStep> steps,
                                   bool await_tls_hello, bool& silent) {
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  PlainLinkStream stream(std::move(socket));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (int opening = 0; opening < 2; ++opening) {
    auto read = co_await read_link_frame_within(stream, 65535, true, deadline);
    if (!read || !*read) {
      co_return;
    }
  }
  for (const StalledPeerStep& step : steps) {
    if (step.send) {
      auto bytes = encode_link_frame(*make_link_frame(step.type, protocol::SharedBytes::copy_of(step.payload)),
                                     65535, true);
      (void)co_await write_frame_within(stream, std::move(*bytes), deadline);
      continue;
    }
    auto read = co_await read_link_frame_within(stream, 65535, true, deadline);
    if (!read || !*read || (*read)->message_type != step.type) {
      co_return;
    }
  }
  std::array<char, 512> bytes{};
  boost::system::error_code error;
  if (await_tls_hello) {
    (void)co_await stream.socket().async_read_some(asio::buffer(bytes),
                                                   asio::redirect_error(asio::use_awaitable, error));
  }
  silent = true;
  while (!error) {
    (void)co_await stream.socket().async_read_some(asio::buffer(bytes),
                                                   asio::redirect_error(asio::use_awaitable, error));
  }
}

TEST_F(OutboundTaskFixture, AStopInAnyLaterStateEndsTheTaskWithoutASleep) {
  struct Case {
    const char* name;
    bool listening; // else nothing listens and the task sleeps after the refused dial
    bool tls;
    std::vector<StalledPeerStep> steps;
    bool await_tls_hello;
    std::vector<milliseconds> sleeps;
  };
  const std::vector<Case> cases = {
      {"awaiting the login reply", true, false, {}, false, {}},
      {"awaiting the reply to the answered challenge", true, false,
       {{true, 8005, "42"}, {false, 8006, ""}}, false, {}},
      {"in the TLS handshake", true, true, {{true, 8040, "5"}, {false, 8040, ""}}, true, {}},
      {"sleeping before the next dial", false, false, {}, false, {27s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry = std::make_shared<SharedLinkRegistry>(LinkRegistryConfig{11, 8192, {}});
    stop.set(false);
    generations = 0;
    clock = std::make_shared<TaskTestClock>();
    clock->instant = c.listening; // a faulty dial ends late and then sleeps: it shows as a sleep
    testing::CapturedLines captured;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    settings.set(peer_entry(c.listening ? acceptor.local_endpoint().port() : closed_port()));
    auto s = services(true);
    // Every step waits this long: a stop that waited for it would end the dial by a
    // time-out and back off, which the sleeps show.
    s->time_limit = [] { return milliseconds(60000); };
    if (c.tls) {
      auto entry = std::make_shared<TlsCertificateEntry>();
      entry->certified_key = testing::test_self_signed_certificate().certified_key;
      s->tls = LinkTlsMode{true, [entry](std::int64_t) -> std::shared_ptr<const TlsCertificateEntry> {
                             return entry;
                           }};
    }
    OutboundLinkTaskInputs inputs{settings.subscribe(io.get_executor()),
                                  stop.subscribe(io.get_executor()), "north.example", 7001, nullptr};
    bool silent = false;
    bool reserved_when_stopped = false;
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      auto steer = [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(io);
        while (c.listening ? !silent : clock->sleeps.empty()) {
          tick.expires_after(1ms);
          co_await tick.async_wait(asio::use_awaitable);
        }
        reserved_when_stopped = registry->lock()->reservation("south.example") != nullptr;
        stop.set(true);
      };
      auto peer = [&]() -> asio::awaitable<void> {
        if (c.listening) {
          std::vector<StalledPeerStep> steps = c.steps;
          co_await stalled_peer(acceptor, std::move(steps), c.await_tls_hello, silent);
        }
      };
      co_await (run_outbound_link_builder(s, std::move(inputs)) && steer() && peer());
    });
    EXPECT_EQ(reserved_when_stopped, c.listening);
    EXPECT_EQ(clock->sleeps, c.sleeps);
    EXPECT_EQ(generations, 1U);
    EXPECT_EQ(registry->lock()->reservation("south.example"), nullptr);
    EXPECT_TRUE(captured.lines.empty()) << captured.lines.front();
  }
}

} // namespace
} // namespace kestrum
