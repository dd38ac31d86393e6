// The message handler chain on a logged-in session over a real loopback connection, with
// a fake runtime: the hand-over (events, replies, flushing), the signals that end it
// while the event is handed over or its reply awaited, a reply whose second block cannot
// be sent, and raw frames typed into channel text.

#include "session/session_message_handlers.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async/event_loop.hpp"
#include "async/loop_wake_queue.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/logged_in_session_fixture.hpp"
#include "session/open_nap_session_driver.hpp"
#include "transport/session_transport.hpp"

namespace kestrum::testing {
namespace {

using protocol::Frame;
using protocol::SharedBytes;
using EventKind = SessionEventKind;
using namespace std::chrono_literals;

// Raises `signal` every 30 ms until `done` is set. The coroutine's state lives in its
// parameters (not in lambda captures), so it may outlive the step that spawned it.
boost::asio::awaitable<void> raise_until_done(std::function<void()> signal,
                                              std::shared_ptr<bool> done) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!*done) {
    timer.expires_after(30ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (!*done) {
      signal();
    }
  }
}

// Runs the chain on one frame; `meanwhile`, when given, runs on the session's context
// while the handler waits.
// What route_frame answers when no handler claims the frame: a value no step takes.
constexpr SessionStep kNotClaimed = static_cast<SessionStep>(18);

// What the driver's routing does with a frame: the claimed hand-over, or kNotClaimed
// when no handler claims it.
boost::asio::awaitable<SessionStep> route_frame(OpenNapSession& session, const Frame& frame,
                                                const std::optional<std::string>& note) {
  if (auto claimed = claim_session_message(session, frame, note)) {
    co_return co_await awaited(std::move(*claimed));
  }
  co_return kNotClaimed;
}

SessionStep handle(LoggedInSession& s, const Frame& frame,
                   std::function<void()> meanwhile = nullptr,
                   const std::optional<std::string>& note = std::nullopt) {
  auto run = [&]() -> boost::asio::awaitable<SessionStep> {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto done = std::make_shared<bool>(false);
    if (meanwhile) {
      // Raised again every 30 ms until the step ends: a signal raised before the hand-over
      // waits (a loaded machine can delay the step) is not seen by it, a later one is.
      // Every signal used here means the same when raised twice.
      boost::asio::co_spawn(executor, raise_until_done(meanwhile, done), [](std::exception_ptr) {});
    }
    const SessionStep outcome = co_await route_frame(s.session(), frame, note);
    *done = true;
    co_return outcome;
  };
  return s.run(run);
}

SessionReplyBlocks blocks_of(std::vector<std::string> frames) {
  SessionReplyBlocks blocks;
  for (std::string& frame : frames) {
    blocks.push_back(SharedBytes::freeze(std::move(frame)));
  }
  return blocks;
}

// Fills the session's event queue with events nobody takes (the runtime is paused), so
// the next hand-over waits for room.
void fill_event_queue(LoggedInSession& s) {
  s.pause();
  const SessionEventSender sender = s.session().session_events;
  while (sender.try_post(SessionEvent(EventKind::Noop, std::monostate{}))) {
  }
}

constexpr SessionStep code(SessionError::Kind kind) {
  return close_code(kind);
}

TEST(SessionMessageHandlers, HandOverCarriesTheSessionAndWritesTheReply) {
  struct Case {
    std::string name;
    Frame frame;
    SessionReplyBlocks reply;
    std::string client_gets;
  };
  const Case cases[] = {
      {"one frame", frame_of(205, "bob hi"), blocks_of({frame_bytes(404, "a")}),
       frame_bytes(404, "a")},
      {"empty reply", frame_of(652, "1"), {}, ""},
      {"empty blocks are skipped", frame_of(10203, ""),
       blocks_of({"", frame_bytes(10203, "+ERROR"), ""}), frame_bytes(10203, "+ERROR")},
      {"three blocks in order", frame_of(207, "bob"),
       blocks_of({frame_bytes(301, "bob"), frame_bytes(209, "bob 3") + frame_bytes(404, "x"),
                  frame_bytes(404, "y")}),
       frame_bytes(301, "bob") + frame_bytes(209, "bob 3") + frame_bytes(404, "x") +
           frame_bytes(404, "y")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedInSession s;
    s.session().utf8 = true;
    s.reply_with = [&](const SessionEvent&) { return c.reply; };
    EXPECT_EQ(handle(s, c.frame), SessionStep::Continue);
    EXPECT_EQ(s.received(), c.client_gets);
    ASSERT_EQ(s.seen().size(), 1U);
    const testing::SeenEvent& seen = s.seen().front();
    EXPECT_EQ(seen.session, std::optional<SessionHandle>(s.handle()));
    EXPECT_EQ(seen.peer, std::optional(s.client().local_endpoint()));
    EXPECT_TRUE(seen.utf8);
    ASSERT_TRUE(seen.frame.has_value());
    EXPECT_EQ(seen.frame->message_type, c.frame.message_type);
    EXPECT_EQ(seen.frame->payload.view(), c.frame.payload.view());
    // The chain writes no line of its own.
    EXPECT_TRUE(s.lines().empty());
  }
}

TEST(SessionMessageHandlers, TheInlineLaneRunsPlainMessagesInPlaceWhileAPermitIsFree) {
  struct Case {
    std::string name;
    Frame frame;
    bool slot_busy;
    bool runs_inline;
  };
  const Case cases[] = {
      {"a private message", frame_of(205, "bob hi"), false, true},
      {"a line of channel text", frame_of(402, "lobby hello"), false, true},
      {"an in-band command", frame_of(402, "lobby >me waves"), false, false},
      {"rich text", frame_of(402, "lobby {\\rtf1 x}"), false, false},
      {"another kind", frame_of(207, "bob"), false, false},
      {"a private message while the slot is busy", frame_of(205, "bob hi"), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedInSession s(LoggedInSessionOptions{.inline_permits = 1});
    s.session().utf8 = true;
    std::optional<SemaphorePermit> held;
    if (c.slot_busy) {
      held = s.inline_lane()->slot.try_acquire();
      ASSERT_TRUE(held.has_value());
    }
    s.reply_with = [](const SessionEvent& event) {
      return blocks_of({frame_bytes(404, answer_of(event.kind()))});
    };
    // A message already waiting in the outbox follows the reply, on either lane.
    OutboxMessage waiting;
    waiting.frames.push_back(SharedBytes::copy_of(frame_bytes(403, "lobby bob earlier")));
    ASSERT_EQ(try_send_within_byte_budget(s.session().outbox_sender, std::move(waiting)).status,
              OutboxSendStatus::Sent);

    EXPECT_EQ(handle(s, c.frame), SessionStep::Continue);
    ASSERT_EQ(s.seen().size(), 1U);
    const testing::SeenEvent& seen = s.seen().front();
    EXPECT_EQ(seen.ran_inline, c.runs_inline);
    EXPECT_EQ(seen.session, std::optional<SessionHandle>(s.handle()));
    EXPECT_EQ(seen.peer, std::optional(s.client().local_endpoint()));
    EXPECT_TRUE(seen.utf8);
    // (A kind whose row does not flush leaves it for the driver.)
    const std::string earlier =
        c.frame.message_type == 207 ? "" : frame_bytes(403, "lobby bob earlier");
    EXPECT_EQ(s.received(), frame_bytes(404, answer_of(seen.kind)) + earlier);
    held.reset();
    // The permit is given back once the event has run.
    EXPECT_EQ(s.inline_lane()->slot.available_permits(), 1U);
  }
}

// With a run_now on the lane, what it ends in the call is answered as the runner's run
// would be (its reply written, what waits in the outbox right behind a reply that says
// something); what it leaves goes on to the runner, still on the inline lane, and runs
// once; a reply it drops unsent ends the session with Io; a busy slot hands over.
TEST(SessionMessageHandlers, TheInlineLaneEndsInTheCallWhatNeedsNoWait) {
  struct Case {
    std::string name;
    bool ends_now;
    bool reply_says_something;
    bool drops_reply;
    bool slot_busy;
    SessionStep outcome;
    bool ran_inline;
    bool ran_now;
  };
  const SessionStep io = code(SessionError::Kind::Io);
  const Case cases[] = {
      {"ended with an answer", true, true, false, false, SessionStep::Continue, true, true},
      {"ended with nothing to say", true, false, false, false, SessionStep::Continue, true, true},
      {"ended with the reply dropped", true, true, true, false, io, true, true},
      {"left for the runner", false, true, false, false, SessionStep::Continue, true, false},
      {"left for the runner, nothing to say", false, false, false, false, SessionStep::Continue,
       true, false},
      {"while the slot is busy", true, true, false, true, SessionStep::Continue, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedInSession s(LoggedInSessionOptions{.inline_permits = 1, .run_now = true});
    s.ends_now = [&c](const SessionEvent&) { return c.ends_now; };
    s.reply_with = [&c](const SessionEvent& event) {
      return c.reply_says_something ? blocks_of({frame_bytes(404, answer_of(event.kind()))})
                                    : SessionReplyBlocks{};
    };
    if (c.drops_reply) {
      s.dropped.push_back(SessionEventKind::PrivateMessage);
    }
    std::optional<SemaphorePermit> held;
    if (c.slot_busy) {
      held = s.inline_lane()->slot.try_acquire();
      ASSERT_TRUE(held.has_value());
    }
    OutboxMessage waiting;
    waiting.frames.push_back(SharedBytes::copy_of(frame_bytes(205, "carol earlier")));
    ASSERT_EQ(try_send_within_byte_budget(s.session().outbox_sender, std::move(waiting)).status,
              OutboxSendStatus::Sent);

    EXPECT_EQ(handle(s, frame_of(205, "bob hi")), c.outcome);
    ASSERT_EQ(s.seen().size(), 1U);
    const testing::SeenEvent& seen = s.seen().front();
    EXPECT_EQ(seen.kind, SessionEventKind::PrivateMessage);
    EXPECT_EQ(seen.ran_inline, c.ran_inline);
    EXPECT_EQ(seen.ran_now, c.ran_now);
    EXPECT_EQ(seen.session, std::optional<SessionHandle>(s.handle()));
    EXPECT_EQ(seen.peer, std::optional(s.client().local_endpoint()));
    const std::string expected =
        c.outcome != SessionStep::Continue || !c.reply_says_something
            ? ""
            : frame_bytes(404, answer_of(SessionEventKind::PrivateMessage)) +
                  frame_bytes(205, "carol earlier");
    EXPECT_EQ(s.received(), expected);
    held.reset();
    EXPECT_EQ(s.inline_lane()->slot.available_permits(), 1U);
  }
}

// A sender that runs line after line on the inline lane lets other tasks run (here: a
// marker posted before the first line) before its lines could fill half of a recipient's
// outbox (the fixture's limit is 16384 bytes), however long the lines; every line still
// runs, in order.
TEST(SessionMessageHandlers, AnInlineBurstStopsBeforeItCouldFillHalfAnOutbox) {
  struct Case {
    std::size_t text_bytes;
    std::size_t most_before_marker; // lines whose payloads stay within half the limit
    bool run_now;                   // the lines end in the call
  };
  const Case cases[] = {{6, 128, false},           {1000, 8192 / 1000, false},
                        {4000, 8192 / 4000, false}, {6, 128, true},
                        {1000, 8192 / 1000, true},  {4000, 8192 / 4000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.text_bytes << (c.run_now ? " ended in the call" : ""));
    LoggedInSession s(LoggedInSessionOptions{.inline_permits = 1, .run_now = c.run_now});
    s.reply_with = [](const SessionEvent&) { return SessionReplyBlocks{}; };
    const Frame line = frame_of(402, "lobby " + std::string(c.text_bytes, 'x'));
    constexpr std::size_t kLines = 200;
    std::optional<std::size_t> ran_before_marker;
    auto run = [&]() -> boost::asio::awaitable<SessionStep> {
      const auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::post(executor, [&] { ran_before_marker = s.seen().size(); });
      for (std::size_t i = 0; i < kLines; ++i) {
        const SessionStep outcome = co_await route_frame(s.session(), line, std::nullopt);
        if (outcome != SessionStep::Continue) {
          co_return outcome;
        }
      }
      co_return SessionStep::Continue;
    };
    EXPECT_EQ(s.run(run), SessionStep::Continue);
    ASSERT_TRUE(ran_before_marker.has_value());
    EXPECT_GE(*ran_before_marker, 1U);
    EXPECT_LE(*ran_before_marker, c.most_before_marker);
    ASSERT_EQ(s.seen().size(), kLines);
    for (const testing::SeenEvent& seen : s.seen()) {
      EXPECT_TRUE(seen.ran_inline);
      EXPECT_EQ(seen.ran_now, c.run_now);
    }
  }
}

// Work handed to another loop that takes its time there, as the parts of channel lines
// do on a loop busier than the sender's.
class SlowPart final : public LoopWakeQueue::OrderedNode {
public:
  explicit SlowPart(std::shared_ptr<std::atomic<int>> ran) : ran_(std::move(ran)) {}

private:
  void run_ordered() noexcept override {
    std::this_thread::sleep_for(200us);
    ran_->fetch_add(1);
    delete this;
  }
  void discard_ordered() noexcept override { delete this; }

  std::shared_ptr<std::atomic<int>> ran_;
};

// A sender on a loop whose every line hands a part to a slower loop reads on after a
// burst only once that loop has at most the session's room left to run (a quarter of its
// outbox limit, here one part): no line starts with more than that and one burst of lines
// (at most eight of these) waiting there, and every line still runs.
TEST(SessionMessageHandlers, AfterABurstASenderWaitsForALoopThatLagsBehind) {
  EventLoop slow(1);
  ASSERT_TRUE(slow.start());
  LoggedInSession s(LoggedInSessionOptions{.inline_permits = 1, .run_now = true});
  LoopWakeQueue& here = boost::asio::make_service<LoopWakeQueue>(
      s.context(), s.context().get_executor(), std::size_t{0});
  const std::uint64_t weight = s.session().outbox_sender.budget()->limit() / 4;
  auto ran = std::make_shared<std::atomic<int>>(0);
  int sent = 0;
  int most_behind = 0;
  s.reply_with = [&](const SessionEvent&) {
    most_behind = std::max(most_behind, sent - ran->load());
    slow.wake_queue().send_ordered(new SlowPart(ran), weight);
    ++sent;
    return SessionReplyBlocks{};
  };
  const Frame line = frame_of(402, "lobby " + std::string(1000, 'x'));
  constexpr int kLines = 100;
  auto run = [&]() -> boost::asio::awaitable<SessionStep> {
    for (int i = 0; i < kLines; ++i) {
      const SessionStep outcome = co_await route_frame(s.session(), line, std::nullopt);
      if (outcome != SessionStep::Continue) {
        co_return outcome;
      }
    }
    co_return SessionStep::Continue;
  };
  std::optional<SessionStep> outcome;
  // The session's context runs as the loop of `here`, on a thread of its own (a loop
  // stays its thread's for the thread's life).
  std::thread loop_thread([&] {
    here.enter_thread();
    outcome = s.run(run);
    // The hand-over of the last lines' parts, parked until the turn's end.
    s.context().restart();
    (void)s.context().poll();
  });
  loop_thread.join();
  EXPECT_EQ(outcome, std::optional<SessionStep>(SessionStep::Continue));
  EXPECT_EQ(s.seen().size(), static_cast<std::size_t>(kLines));
  EXPECT_LE(most_behind, 1 + 8);
  // Nothing left in flight between the two loops when they go.
  for (int i = 0; i < 10000 && ran->load() < sent; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ran->load(), sent);
  // What the slow loop still holds for the session's loop goes with it, unrun.
  slow.stop();
  slow.join();
}

TEST(SessionMessageHandlers, UnregisteredSessionEndsWithIoOnceAFrameIsClaimed) {
  struct Case {
    Frame frame;
    UserLevel level;
    SessionStep outcome;
  };
  const Case cases[] = {
      {frame_of(652, ""), UserLevel::User, code(SessionError::Kind::Io)},
      {frame_of(205, ""), UserLevel::User,
       code(SessionError::Kind::Io)}, // malformed, still claimed
      {frame_of(8121, "x"), UserLevel::User, code(SessionError::Kind::Io)},
      {frame_of(402, "lobby >raw 205 bob hi"), UserLevel::Moderator, code(SessionError::Kind::Io)},
      {frame_of(801, ""), UserLevel::User, code(SessionError::Kind::Io)},
      {frame_of(10112, ""), UserLevel::User, code(SessionError::Kind::Io)},
      // Claimed and dropped before the gate (10115 and 10118 quietly), or not claimed at all.
      {frame_of(10115, ""), UserLevel::Moderator, SessionStep::Continue},
      {frame_of(10118, ""), UserLevel::Moderator, SessionStep::Continue},
      {frame_of(402, "lobby"), UserLevel::User, SessionStep::Continue},
      {frame_of(9999, "x"), UserLevel::User, kNotClaimed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame.message_type);
    LoggedInSession s({.level = c.level});
    s.session().accept_login(AcceptedLoginMark{false, s.handle()});
    EXPECT_EQ(handle(s, c.frame), c.outcome);
    EXPECT_TRUE(s.seen().empty());
    EXPECT_EQ(s.received(), "");
  }
}

TEST(SessionMessageHandlers, ServerStatisticsAreAnsweredWithoutARegisteredHandle) {
  LoggedInSession s;
  s.session().accept_login(AcceptedLoginMark{false, s.handle()});
  s.reply_with = [](const SessionEvent&) { return blocks_of({frame_bytes(214, "1 0 0")}); };
  EXPECT_EQ(handle(s, frame_of(214, "")), SessionStep::Continue);
  EXPECT_EQ(s.received(), frame_bytes(214, "1 0 0"));
  ASSERT_EQ(s.seen().size(), 1U);
}

TEST(SessionMessageHandlers, SignalsWhileHandingOver) {
  struct Case {
    std::string name;
    std::function<void(LoggedInSession&)> meanwhile;
    SessionStep outcome;
  };
  const Case cases[] = {
      // A change that leaves the server running: handled, nothing sent, event dropped.
      {"shutdown watch set to false", [](LoggedInSession& s) { s.shutdown().set(false); },
       SessionStep::Continue},
      {"shutting down", [](LoggedInSession& s) { s.shutdown().set(true); },
       code(SessionError::Kind::Shutdown)},
      {"close signal",
       [](LoggedInSession& s) { (void)s.session().output.close_signal_sender.raise(); },
       code(SessionError::Kind::Backpressure)},
      {"client closed",
       [](LoggedInSession& s) { s.client().shutdown(boost::asio::ip::tcp::socket::shutdown_send); },
       code(SessionError::Kind::PeerClosed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedInSession s({.with_shutdown_watch = true});
    fill_event_queue(s);
    EXPECT_EQ(handle(s, frame_of(205, "bob hi"), [&] { c.meanwhile(s); }), c.outcome);
    EXPECT_EQ(s.received(), "");
    if (c.outcome == SessionStep::Continue) {
      // The queued events run now, then a later request; the private message was never
      // among them.
      s.resume();
      EXPECT_EQ(handle(s, frame_of(652, "")), SessionStep::Continue);
      ASSERT_FALSE(s.seen().empty());
      EXPECT_EQ(s.seen().back().kind, EventKind::Cloak);
      for (std::size_t i = 0; i + 1 < s.seen().size(); ++i) {
        EXPECT_EQ(s.seen()[i].kind, EventKind::Noop);
      }
    }
  }
}

// Registration and server control end the session on any change of the shutdown watch
// during their hand-over; the direct rows (753, the muzzles, 8125) do not see it there.
TEST(SessionMessageHandlers, ShutdownChangesDuringTheHandOverByRow) {
  {
    LoggedInSession s({.with_shutdown_watch = true});
    fill_event_queue(s);
    EXPECT_EQ(handle(s, frame_of(10200, "alice secret"), [&] { s.shutdown().set(false); }),
              code(SessionError::Kind::Shutdown));
  }
  {
    LoggedInSession s({.with_shutdown_watch = true});
    fill_event_queue(s);
    EXPECT_EQ(handle(s, frame_of(10111, "hub"), [&] { s.shutdown().set(false); }),
              code(SessionError::Kind::Shutdown));
  }
  {
    LoggedInSession s({.with_shutdown_watch = true});
    fill_event_queue(s);
    // The watch changes, then room is made: the event still goes over and is answered.
    EXPECT_EQ(handle(s, frame_of(753, "bob n3w"),
                     [&] {
                       s.shutdown().set(false);
                       s.resume();
                     }),
              SessionStep::Continue);
    ASSERT_FALSE(s.seen().empty());
    EXPECT_EQ(s.seen().back().kind, EventKind::AlterPassword);
  }
}

TEST(SessionMessageHandlers, ClosedEventQueueEndsTheHandOver) {
  LoggedInSession s;
  s.close_events();
  EXPECT_EQ(handle(s, frame_of(205, "bob hi")), code(SessionError::Kind::EventQueueClosed));
  EXPECT_EQ(s.received(), "");
}

TEST(SessionMessageHandlers, SignalsWhileAwaitingTheReply) {
  struct Case {
    std::string name;
    std::function<void(LoggedInSession&)> meanwhile;
    SessionStep outcome;
    std::string client_gets;
  };
  const Case cases[] = {
      // A change that leaves the server running does not end the wait.
      {"shutdown watch set to false",
       [](LoggedInSession& s) {
         s.shutdown().set(false);
         s.release_held();
       },
       SessionStep::Continue, answer_of(EventKind::PrivateMessage)},
      {"shutting down", [](LoggedInSession& s) { s.shutdown().set(true); },
       code(SessionError::Kind::Shutdown), ""},
      {"close signal",
       [](LoggedInSession& s) { (void)s.session().output.close_signal_sender.raise(); },
       code(SessionError::Kind::Backpressure), ""},
      {"client closed",
       [](LoggedInSession& s) { s.client().shutdown(boost::asio::ip::tcp::socket::shutdown_send); },
       code(SessionError::Kind::PeerClosed), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedInSession s({.with_shutdown_watch = true});
    s.hold_replies = true;
    EXPECT_EQ(handle(s, frame_of(205, "bob hi"), [&] { c.meanwhile(s); }), c.outcome);
    EXPECT_EQ(s.seen_kinds(), std::vector<EventKind>{EventKind::PrivateMessage});
    EXPECT_EQ(s.received(), c.client_gets);
  }
  {
    SCOPED_TRACE("reply dropped unanswered");
    LoggedInSession s;
    s.dropped = {EventKind::PrivateMessage};
    EXPECT_EQ(handle(s, frame_of(205, "bob hi")), code(SessionError::Kind::Io));
  }
}

// The session's transport, failing its `fail_at`-th write.
class FailingTransport final : public SessionTransport {
public:
  FailingTransport(SessionTransport& inner, int fail_at) : inner_(inner), fail_at_(fail_at) {}

  WriteProgress write_all_and_flush(std::string_view& cursor,
                                    boost::system::error_code& error) override {
    if (++writes_ == fail_at_) {
      error = boost::asio::error::no_buffer_space;
      return WriteProgress::Failed;
    }
    return inner_.write_all_and_flush(cursor, error);
  }
  boost::asio::awaitable<boost::system::error_code> wait_readable() override {
    return inner_.wait_readable();
  }
  ReadProgress read_some(std::span<char> into, std::size_t& count,
                         boost::system::error_code& error) override {
    return inner_.read_some(into, count, error);
  }
  boost::asio::ip::tcp::socket& socket() noexcept override { return inner_.socket(); }
  TransportKind kind() const noexcept override { return inner_.kind(); }

private:
  SessionTransport& inner_;
  int fail_at_ = 0;
  int writes_ = 0;
};

TEST(SessionMessageHandlers, FailedSendDropsTheRestOfTheReply) {
  LoggedInSession s;
  FailingTransport failing(*s.session().output.transport, 2);
  s.session().output.transport = &failing;
  s.reply_with = [](const SessionEvent&) {
    return blocks_of({frame_bytes(404, "one"), frame_bytes(404, "two"), frame_bytes(404, "three")});
  };
  EXPECT_EQ(handle(s, frame_of(205, "bob hi")), code(SessionError::Kind::Io));
  EXPECT_EQ(s.received(), frame_bytes(404, "one"));
}

TEST(SessionMessageHandlers, OnlyTheRowsThatFlushWriteTheWaitingMessagesOut) {
  struct Case {
    Frame frame;
    bool flushes;
  };
  const Case cases[] = {
      {frame_of(652, ""), false},
      {frame_of(10203, ""), false},
      {frame_of(208, "bob"), false},
      {frame_of(701, "secret"), false},
      {frame_of(205, "bob hi"), true},
      {frame_of(205, ""), true},
      {frame_of(8121, "bob hi"), true},
      {frame_of(10208, "#a hi"), true},
      {frame_of(402, "#a hi"), true},
      {frame_of(824, "#a \"waves\""), true},
      {frame_of(8118, "#a \"waves\""), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame.message_type);
    LoggedInSession s;
    // A message another user sent while the event ran, set aside by the session's wait.
    s.on_event = [&](EventKind) {
      OutboxMessage during;
      during.frames.push_back(SharedBytes::copy_of(frame_bytes(205, "carol hello")));
      EXPECT_EQ(s.session().output.write_queue.queue(std::move(during)), SessionStep::Continue);
    };
    EXPECT_EQ(handle(s, c.frame), SessionStep::Continue);
    const std::string reply = answer_of(s.seen().at(0).kind);
    if (c.flushes) {
      EXPECT_EQ(s.received(), reply + frame_bytes(205, "carol hello"));
      EXPECT_TRUE(s.session().output.write_queue.empty());
    } else {
      EXPECT_EQ(s.received(), reply);
      EXPECT_FALSE(s.session().output.write_queue.empty());
    }
  }
}

// The whole driver on the logged-in session, given the client's frames and then a second
// login, which ends the session in its turn (after an AlreadyLoggedIn exchange).
SessionError drive_then_log_in_again(LoggedInSession& s, const std::string& frames) {
  s.client_sends(frames + frame_bytes(2, "alice secret 6699 \"client\" 4"));
  return s.run([&] { return run_open_nap_session(s.session()); });
}

// The fake runtime as a channel registry: ChannelMemberName names "Lobby" for the channel "lobby"
// when the user is a member.
void answer_membership(LoggedInSession& s, bool member) {
  s.reply_with = [member](const SessionEvent& event) {
    if (event.kind() != EventKind::ChannelMemberName) {
      return blocks_of({answer_of(event.kind())});
    }
    const auto& channel = std::get<TextEventContent>(event.content).text;
    return member && channel == "lobby" ? blocks_of({"Lobby"}) : SessionReplyBlocks{};
  };
}

TEST(SessionMessageHandlers, RawFramesTypedIntoChannelText) {
  struct Case {
    std::string name;
    UserLevel level;
    bool member;
    std::string text;
    std::vector<EventKind> kinds;        // the events the runtime saw, in order
    std::optional<Frame> processed; // the frame of the last event
  };
  const Case cases[] = {
      {"moderator member, raw form",
       UserLevel::Moderator,
       true,
       ">raw 205 bob hi there",
       {EventKind::ChannelMemberName, EventKind::PrivateMessage},
       frame_of(205, "bob hi there")},
      {"capitals",
       UserLevel::Admin,
       true,
       ">RAW 205 bob hi",
       {EventKind::ChannelMemberName, EventKind::PrivateMessage},
       frame_of(205, "bob hi")},
      {"digit form",
       UserLevel::Elite,
       true,
       ">205 bob hi",
       {EventKind::ChannelMemberName, EventKind::PrivateMessage},
       frame_of(205, "bob hi")},
      {"a frame the driver answers itself",
       UserLevel::Moderator,
       true,
       ">raw 4 echo me",
       {EventKind::ChannelMemberName},
       std::nullopt},
      {"not a member: dropped",
       UserLevel::Moderator,
       false,
       ">raw 205 bob hi",
       {EventKind::ChannelMemberName},
       std::nullopt},
      {"a user",
       UserLevel::User,
       true,
       ">raw 205 bob hi",
       {EventKind::ChannelMemberName, EventKind::PrivateMessage},
       frame_of(205, "bob hi")},
      // A raw frame never begets another: the typed 402 carries a note, so its text is
      // ordinary channel text.
      {"raw channel text",
       UserLevel::Moderator,
       true,
       ">raw 402 lobby >raw 205 bob hi",
       {EventKind::ChannelMemberName, EventKind::ChannelText},
       frame_of(402, "lobby >raw 205 bob hi")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedInSession s({.level = c.level});
    answer_membership(s, c.member);
    EXPECT_EQ(drive_then_log_in_again(s, frame_bytes(402, "lobby " + c.text)),
              SessionError::rejected(ProtocolRejection::SecondLogin));
    std::vector<EventKind> kinds = c.kinds;
    kinds.push_back(EventKind::AlreadyLoggedIn);
    EXPECT_EQ(s.seen_kinds(), kinds);
    // The typed frame's event names the channel it was typed into, for the runtime to
    // answer there; the others came from the socket.
    for (std::size_t i = 0; i < s.seen().size(); ++i) {
      const bool typed = i == 1 && i < c.kinds.size();
      EXPECT_EQ(s.seen()[i].frame_note,
                typed ? std::optional<std::string>("Lobby") : std::nullopt)
          << "event " << i;
    }
    std::string expected;
    if (c.processed) {
      const testing::SeenEvent& last = s.seen().at(c.kinds.size() - 1);
      ASSERT_TRUE(last.frame.has_value());
      EXPECT_EQ(last.frame->message_type, c.processed->message_type);
      EXPECT_EQ(last.frame->payload.view(), c.processed->payload.view());
      expected = answer_of(last.kind);
    }
    if (c.name == "a frame the driver answers itself") {
      expected = frame_bytes(4, "echo me");
    }
    // The membership answer itself never reaches the client.
    EXPECT_EQ(s.received(), expected + answer_of(EventKind::AlreadyLoggedIn));
    EXPECT_FALSE(s.session().pending_raw_frame.has_value());
  }
}

TEST(SessionMessageHandlers, RawFrameCheckSignals) {
  {
    // The shutdown watch changes while the question is handed over: handled, no frame.
    LoggedInSession s({.with_shutdown_watch = true, .level = UserLevel::Moderator});
    fill_event_queue(s);
    EXPECT_EQ(handle(s, frame_of(402, "lobby >raw 205 bob hi"), [&] { s.shutdown().set(false); }),
              SessionStep::Continue);
    EXPECT_FALSE(s.session().pending_raw_frame.has_value());
  }
  {
    // A dropped answer ends the session with Io.
    LoggedInSession s({.level = UserLevel::Moderator});
    s.dropped = {EventKind::ChannelMemberName};
    EXPECT_EQ(handle(s, frame_of(402, "lobby >raw 205 bob hi")), code(SessionError::Kind::Io));
    EXPECT_FALSE(s.session().pending_raw_frame.has_value());
  }
  {
    // A name leaves the frame pending, replacing an older one.
    LoggedInSession s({.level = UserLevel::Moderator});
    answer_membership(s, true);
    s.session().pending_raw_frame = PendingRawFrame{frame_of(4, "old"), "Old"};
    EXPECT_EQ(handle(s, frame_of(402, "lobby >raw 205 bob hi")), SessionStep::Continue);
    ASSERT_TRUE(s.session().pending_raw_frame.has_value());
    EXPECT_EQ(s.session().pending_raw_frame->frame.message_type, 205);
    EXPECT_EQ(s.session().pending_raw_frame->frame.payload.view(), "bob hi");
    EXPECT_EQ(s.session().pending_raw_frame->channel, "Lobby");
    EXPECT_EQ(s.received(), "");
  }
}

} // namespace
} // namespace kestrum::testing

namespace kestrum::testing {
namespace {

// Feeds a frame stream from the session's own context: `script` runs against the
// sending end, which it ends when it is done.
FrameStreamReply scripted_stream(
    LoggedInSession& s, std::function<boost::asio::awaitable<void>(FrameStreamSender&)> script) {
  FrameStream stream = FrameStream::create(s.executor(), 64);
  auto run = [](FrameStreamSender sender,
                std::function<boost::asio::awaitable<void>(FrameStreamSender&)> body)
      -> boost::asio::awaitable<void> {
    co_await body(sender);
    co_await sender.end();
  };
  boost::asio::co_spawn(s.executor(), run(std::move(stream.sender), std::move(script)),
                        [](std::exception_ptr) {});
  return FrameStreamReply(std::move(stream.receiver));
}

boost::asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

TEST(SessionMessageHandlers, TheIgnoreStreamIsForwardedWhileTheSessionIsServed) {
  LoggedInSession s({.with_shutdown_watch = true});
  s.stream_with = [&](const SessionEvent&) {
    return scripted_stream(s, [&](FrameStreamSender& sender) -> boost::asio::awaitable<void> {
      (void)co_await sender.send(SharedBytes::copy_of(frame_bytes(321, "bob")));
      co_await pause_for(50ms);
      // Another user's message arrives, and the shutdown watch changes but stays false:
      // the forwarding goes on.
      OutboxMessage during;
      during.frames.push_back(SharedBytes::copy_of(frame_bytes(205, "carol hello")));
      EXPECT_EQ(try_send_within_byte_budget(s.session().outbox_sender, std::move(during)).status,
                OutboxSendStatus::Sent);
      s.shutdown().set(false);
      co_await pause_for(50ms);
      (void)co_await sender.send(SharedBytes::copy_of(frame_bytes(321, "dan")));
      (void)co_await sender.send(SharedBytes::copy_of(frame_bytes(320, "2")));
    });
  };
  EXPECT_EQ(handle(s, frame_of(320, "")), SessionStep::Continue);
  EXPECT_EQ(s.received(),
            frame_bytes(321, "bob") + frame_bytes(321, "dan") + frame_bytes(320, "2"));
  // The message that arrived meanwhile waits in the write queue: this handler does not
  // flush.
  EXPECT_FALSE(s.session().output.write_queue.empty());
  EXPECT_EQ(s.seen_kinds(), std::vector<EventKind>{EventKind::IgnoreList});
  ASSERT_TRUE(s.seen().front().frame.has_value());
}

TEST(SessionMessageHandlers, IgnoreStreamEnds) {
  {
    SCOPED_TRACE("an empty stream");
    LoggedInSession s;
    s.reply_with = [](const SessionEvent&) { return SessionReplyBlocks{}; };
    EXPECT_EQ(handle(s, frame_of(326, "")), SessionStep::Continue);
    EXPECT_EQ(s.received(), "");
  }
  {
    SCOPED_TRACE("no stream");
    LoggedInSession s;
    s.stream_with = [](const SessionEvent&) { return FrameStreamReply(); };
    EXPECT_EQ(handle(s, frame_of(322, "bob")), code(SessionError::Kind::Io));
  }
  {
    SCOPED_TRACE("reply dropped");
    LoggedInSession s;
    s.dropped = {EventKind::IgnoreList};
    EXPECT_EQ(handle(s, frame_of(320, "")), code(SessionError::Kind::Io));
  }
  {
    SCOPED_TRACE("shutting down while forwarding");
    LoggedInSession s({.with_shutdown_watch = true});
    s.stream_with = [&](const SessionEvent&) {
      return scripted_stream(s, [&](FrameStreamSender& sender) -> boost::asio::awaitable<void> {
        (void)co_await sender.send(SharedBytes::copy_of(frame_bytes(321, "bob")));
        co_await pause_for(50ms);
        s.shutdown().set(true);
        co_await pause_for(50ms);
        (void)co_await sender.send(SharedBytes::copy_of(frame_bytes(320, "1")));
      });
    };
    EXPECT_EQ(handle(s, frame_of(320, "")), code(SessionError::Kind::Shutdown));
    EXPECT_EQ(s.received(), frame_bytes(321, "bob"));
  }
  {
    SCOPED_TRACE("a malformed add is refused as any malformed request");
    LoggedInSession s;
    EXPECT_EQ(handle(s, frame_of(322, "")), SessionStep::Continue);
    EXPECT_EQ(s.seen_kinds(), std::vector<EventKind>{EventKind::InvalidArgumentsNotice});
    EXPECT_EQ(s.received(), answer_of(EventKind::InvalidArgumentsNotice));
  }
}

} // namespace
} // namespace kestrum::testing
