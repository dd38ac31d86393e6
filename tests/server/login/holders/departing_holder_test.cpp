// The wait for a departing holder against a real registry: the holder is a registry
// entry whose "session" is a small fake task that takes the connection check from its
// outbox and answers it the way a session's writer does, or ends, or does neither.

#include "login/holders/departing_holder.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "registry/session_registry.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the holder's session does with the connection check.
enum class HolderSession {
  Connected, // answers at once: the connection is open
  Leaves,    // its client has gone: it leaves the registry, dropping the check
  Holds,     // keeps the check and stays (a client whose end has not been read yet)
  Stuck,     // never takes anything from its outbox
};

struct DepartingHolderWorld {
  DepartingHolderWorld() {
    runtime.registry = harness.registry;
    login.deadline = std::chrono::steady_clock::now() + 20s;
    login.connection = new_connection.sender.connection_watch();
  }

  // Logs "Carol" in with an outbox that the fake session reads as `behaviour` says.
  void holder(HolderSession behaviour) {
    handle = harness.login_with_outbox({.name = "Carol"}, io.get_executor(), outbox);
    if (behaviour != HolderSession::Stuck) {
      asio::co_spawn(io, drive(behaviour), asio::detached);
    }
  }

  asio::awaitable<void> drive(HolderSession behaviour) {
    std::optional<OutboxMessage> message = co_await outbox->recv();
    if (!message) {
      co_return;
    }
    kinds.push_back(message->kind);
    OutboxSignal signal = message->take_signal();
    switch (behaviour) {
    case HolderSession::Connected: (void)signal->send(true); break;
    case HolderSession::Leaves:
      harness.reg().logical_disconnect(handle);
      (void)harness.reg().end_session(handle, false);
      break;
    case HolderSession::Holds: held.push_back(std::move(signal)); break;
    case HolderSession::Stuck: break;
    }
  }

  // The new connection's session goes away after `after`.
  asio::awaitable<void> close_new_connection_after(std::chrono::milliseconds after) {
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    co_await timer.async_wait(asio::use_awaitable);
    LoginOutcomeReceiver gone = std::move(new_connection.receiver);
  }

  HolderDeparture wait() {
    return testing::run_coro(io, [&] { return await_departing_holder(runtime, "carol", login); });
  }

  asio::io_context io;
  RegistryHarness harness;
  SessionRuntime runtime;
  LoginOutcomeChannel new_connection = LoginOutcomeChannel::create(io.get_executor());
  GhostReclaimLogin login;
  SessionHandle handle;
  std::optional<BudgetedReceiver> outbox;
  std::vector<OutboxMessage::Kind> kinds;
  std::vector<OutboxSignal> held;
};

class DepartingHolderTest : public ::testing::Test, public DepartingHolderWorld {};

// The holder is asked once; only a session that has ended frees the name, and neither a
// check that goes unanswered nor a holder that never reads holds the login beyond the
// probe's bound (the answer and the end come well within theirs).
TEST(DepartingHolder, WaitsForTheHoldersOwnAnswerOrEnd) {
  struct Case {
    const char* what;
    HolderSession holder;
    std::uint64_t bound_ms;
    HolderDeparture result;
  };
  const Case cases[] = {
      {"connected", HolderSession::Connected, 60000, HolderDeparture::Stays},
      {"its client has gone", HolderSession::Leaves, 60000, HolderDeparture::Left},
      {"not answered within the bound", HolderSession::Holds, 50, HolderDeparture::Stays},
      {"never reads its outbox", HolderSession::Stuck, 50, HolderDeparture::Stays},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DepartingHolderWorld t;
    t.runtime.ghost_probe_timeout_ms = c.bound_ms;
    t.holder(c.holder);
    EXPECT_EQ(t.wait(), c.result);
    if (c.holder != HolderSession::Stuck) {
      EXPECT_EQ(t.kinds, std::vector{OutboxMessage::Kind::ConnectionCheck});
    }
    EXPECT_EQ(t.harness.reg().is_name_taken("carol"), c.result == HolderDeparture::Stays);
  }
}

TEST_F(DepartingHolderTest, NoHolderIsNoWait) {
  EXPECT_EQ(wait(), HolderDeparture::Left);
}

TEST_F(DepartingHolderTest, TheNewConnectionGoingAwayEndsTheWait) {
  runtime.ghost_probe_timeout_ms = 60000;
  holder(HolderSession::Holds);
  asio::co_spawn(io, close_new_connection_after(10ms), asio::detached);
  EXPECT_EQ(wait(), HolderDeparture::NewConnectionClosed);
  EXPECT_TRUE(harness.reg().is_name_taken("carol"));
}

} // namespace
} // namespace kestrum
