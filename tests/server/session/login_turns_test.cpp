#include "session/login_turns.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "async/wake_bell.hpp"
#include "server/session/open_nap_session_harness.hpp"
#include "session/session_connection.hpp"

namespace kestrum {
namespace {

using testing::frame_bytes;
using testing::SessionHarness;
using SessionErrorKind = SessionError::Kind;

TEST(LoginTurns, TurnsGoToTheLineInOrderAndNeverToOneThatCameLater) {
  boost::asio::io_context io;
  const auto turns = std::make_shared<LoginTurns>(2);
  WakeBell first_bell(io.get_executor());
  WakeBell second_bell(io.get_executor());
  WakeBell third_bell(io.get_executor());

  LoginTurn a = LoginTurnTicket::try_take(turns);
  LoginTurn b = LoginTurnTicket::try_take(turns);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_FALSE(LoginTurnTicket::try_take(turns));

  LoginTurnTicket first;
  LoginTurnTicket second;
  LoginTurnTicket third;
  EXPECT_FALSE(first.take(turns, first_bell));
  EXPECT_FALSE(second.take(turns, second_bell));
  EXPECT_FALSE(third.take(turns, third_bell));
  EXPECT_FALSE(first.take(turns, first_bell)); // still in line
  second.leave();

  // A turn given back goes to the first in line, not to a login that asks before that
  // one has woken.
  a.give_back();
  EXPECT_TRUE(first_bell.take_pending());
  EXPECT_FALSE(third_bell.take_pending());
  EXPECT_FALSE(LoginTurnTicket::try_take(turns));
  LoginTurn firsts = first.take(turns, first_bell);
  EXPECT_TRUE(firsts);

  // Replacing a held turn gives it back; the ticket that left is passed over.
  b = LoginTurn();
  EXPECT_FALSE(second_bell.take_pending());
  EXPECT_TRUE(third_bell.take_pending());

  // A ticket that leaves with a turn handed to it and not taken gives that turn back,
  // and a turn moved away is given back once, by its new holder.
  third.leave();
  {
    LoginTurn moved = std::move(firsts);
    EXPECT_FALSE(firsts);
    LoginTurn freed = LoginTurnTicket::try_take(turns);
    EXPECT_TRUE(freed);
    EXPECT_FALSE(LoginTurnTicket::try_take(turns));
  }
  LoginTurn c = LoginTurnTicket::try_take(turns);
  LoginTurn d = LoginTurnTicket::try_take(turns);
  EXPECT_TRUE(c);
  EXPECT_TRUE(d);

  // A ticket destroyed in line leaves it: the next turn given back is free.
  {
    LoginTurnTicket gone;
    EXPECT_FALSE(gone.take(turns, first_bell));
  }
  c.give_back();
  EXPECT_FALSE(first_bell.take_pending());
  EXPECT_TRUE(LoginTurnTicket::try_take(turns));
}

// Every turn of the test thread held, as by as many logins under way.
std::vector<LoginTurn> hold_every_turn() {
  std::vector<LoginTurn> held;
  while (LoginTurn turn = LoginTurnTicket::try_take(this_thread_login_turns())) {
    held.push_back(std::move(turn));
  }
  return held;
}

// The test thread's turns that are free now (with nobody in line).
std::size_t free_turns() { return hold_every_turn().size(); }

const std::string kWaitingLogin = frame_bytes(2, "alice secret 6699 \"WinMX v3.31\" 3");

// How the login reaches the session: read by the session itself, or read by intake and
// handed over with the connection (which then waits before its session is made).
enum class TurnLoginPath { SessionReads, IntakeHandsOver };

SessionError run_waiting_login(SessionHarness& h, TurnLoginPath path) {
  SessionStart start = h.start();
  if (path == TurnLoginPath::IntakeHandsOver) {
    start.replay_bytes = kWaitingLogin;
    return h.run_task(run_session_connection(std::move(start)));
  }
  h.send(kWaitingLogin);
  auto session = h.make(std::move(start));
  return h.run(*session);
}

TEST(LoginTurns, ALoginWaitsForATurnAndIsSubmittedOnceOneIsGivenBack) {
  for (const TurnLoginPath path : {TurnLoginPath::SessionReads, TurnLoginPath::IntakeHandsOver}) {
    SCOPED_TRACE(static_cast<int>(path));
    std::vector<LoginTurn> held = hold_every_turn();
    ASSERT_EQ(held.size(), kLoginTurnsPerLoop);
    SessionHarness h;
    std::size_t free_when_answered = 0;
    h.answer = [&](SessionEvent& event) {
      free_when_answered = free_turns();
      // No outcome: the runtime drops the login, and the session ends.
      (void)event;
    };
    std::optional<std::size_t> seen_before_release;
    boost::asio::steady_timer release(h.io, std::chrono::milliseconds(150));
    release.async_wait([&](const boost::system::error_code&) {
      seen_before_release = h.kinds_seen.size();
      held.pop_back();
    });
    EXPECT_EQ(run_waiting_login(h, path), SessionError::of(SessionErrorKind::AuthenticationChannelClosed));
    EXPECT_EQ(seen_before_release, std::optional<std::size_t>(0));
    EXPECT_EQ(h.kinds_seen, std::vector<SessionEventKind>{SessionEventKind::Login});
    // The turn given back went to the waiting login, not to the free count.
    EXPECT_EQ(free_when_answered, 0U);
    // The session gave its turn back when it ended.
    EXPECT_EQ(free_turns(), 1U);
  }
  EXPECT_EQ(free_turns(), kLoginTurnsPerLoop);
}

TEST(LoginTurns, ALoginStillWaitingAtItsDeadlineEndsAsALoginTimeoutUnsubmitted) {
  for (const TurnLoginPath path : {TurnLoginPath::SessionReads, TurnLoginPath::IntakeHandsOver}) {
    SCOPED_TRACE(static_cast<int>(path));
    const std::vector<LoginTurn> held = hold_every_turn();
    SessionHarness h(testing::HarnessOptions{.login_timeout = std::chrono::milliseconds(150)});
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(run_waiting_login(h, path), SessionError::of(SessionErrorKind::LoginTimeout));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_TRUE(h.kinds_seen.empty());
    EXPECT_EQ(free_turns(), 0U);
  }
  EXPECT_EQ(free_turns(), kLoginTurnsPerLoop);
}

TEST(LoginTurns, AnAnsweredLoginGivesItsTurnBackWhileItsSessionGoesOn) {
  SessionHarness h;
  std::size_t free_at_start = free_turns();
  h.answer = [&](SessionEvent& event) {
    if (event.kind() == SessionEventKind::Login) {
      EXPECT_EQ(free_turns(), free_at_start - 1);
      EXPECT_TRUE(testing::login_of(event).login_outcome_sender.try_send(
          testing::accepted_outcome("alice", frame_bytes(3, "alice@example"))));
    }
  };
  auto session = h.make();
  h.send(kWaitingLogin);
  std::optional<std::size_t> free_while_logged_in;
  boost::asio::steady_timer look(h.io, std::chrono::milliseconds(150));
  look.async_wait([&](const boost::system::error_code&) {
    free_while_logged_in = free_turns();
    h.finish_sending();
  });
  (void)h.run(*session);
  EXPECT_TRUE(session->identity.has_value());
  EXPECT_EQ(free_while_logged_in, std::optional<std::size_t>(free_at_start));
}

} // namespace
} // namespace kestrum
