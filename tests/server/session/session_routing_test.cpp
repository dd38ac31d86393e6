// The routing of a logged-in session over a real loopback connection: the frames the
// driver answers itself, the session events the others become (answered by a fake
// runtime task), the drops, the hand-off of a second login, the flush of the outgoing
// queue and the logged-in wait.

#include "session/session_routing.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include "async/one_shot.hpp"
#include "core/diagnostic_line.hpp"
#include "runtime/session_event.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/logged_in_session_fixture.hpp"
#include "session/open_nap_listener_context.hpp"
#include "session/open_nap_session_driver.hpp"
#include "session/session_hand_off.hpp"
#include "shares/runtime/share_session.hpp"

namespace kestrum::testing {
namespace {

using boost::asio::ip::tcp;
using protocol::Frame;
using protocol::SharedBytes;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each row runs on a session of its own, so no state left by one frame can colour the next row. A
// row compares the step returned by route, the complete bytes written to the client and the events
// the fake runtime recorded. Rows with an event expect answer_of the same kind back, which ties
// the client's reply to the exchange with the runtime.
TEST(SessionRouting, LoggedInChain) {
  struct Case {
    std::string name;
    Frame frame;
    // An empty string means the frame is consumed in silence. The comparison is exact, so any
    // extra byte written to the client fails the row as well.
    std::string client_gets;                      // bytes written back to the client
    // nullopt means the runtime must not see the frame at all, even when the client does get a
    // reply, as with 10123 answered by 10124.
    std::optional<SessionEventKind> event;        // the event the runtime saw
  };
  const auto k = [](SessionEventKind kind) { return std::optional<SessionEventKind>(kind); };
  const Case cases[] = {
      {"echo", frame_of(4, "ping me"), frame_bytes(4, "ping me"), std::nullopt},
      {"10123", frame_of(10123, "anything"), frame_bytes(10124, "0 0 0 0 0"), std::nullopt},
      {"642 consumed", frame_of(642, "bob \"gone\""), "", std::nullopt},
      {"server pong consumed", frame_of(752, "server"), "", std::nullopt},
      {"a user's pong is relayed", frame_of(752, "bob 1234"), answer_of(SessionEventKind::UserPing),
       k(SessionEventKind::UserPing)},
      {"a ping named server is no pong", frame_of(751, "server"),
       answer_of(SessionEventKind::UserPing), k(SessionEventKind::UserPing)},
      {"7 ignored", frame_of(7, "nick"), "", std::nullopt},
      {"whois", frame_of(603, "bob"), answer_of(SessionEventKind::Whois), k(SessionEventKind::Whois)},
      {"whois without a word", frame_of(603, ""), answer_of(SessionEventKind::WhoisInvalidArguments),
       k(SessionEventKind::WhoisInvalidArguments)},
      {"10121", frame_of(10121, "bob"), answer_of(SessionEventKind::WhoWas), k(SessionEventKind::WhoWas)},
      {"browse request", frame_of(640, "bob"), answer_of(SessionEventKind::DirectBrowse),
       k(SessionEventKind::DirectBrowse)},
      {"queue limit", frame_of(619, "bob \"f\" 3"), answer_of(SessionEventKind::QueueLimit),
       k(SessionEventKind::QueueLimit)},
      {"download", frame_of(203, "bob \"f\""), answer_of(SessionEventKind::P2pDelivery),
       k(SessionEventKind::P2pDelivery)},
      {"transfer status", frame_of(218, ""), answer_of(SessionEventKind::TransferStatus),
       k(SessionEventKind::TransferStatus)},
      {"channel join", frame_of(400, "#a"), answer_of(SessionEventKind::ChannelJoin),
       k(SessionEventKind::ChannelJoin)},
      {"channel part", frame_of(401, "#a"), answer_of(SessionEventKind::ChannelPart),
       k(SessionEventKind::ChannelPart)},
      // The message handler chain's frames.
      {"private message", frame_of(205, "bob hi"), answer_of(SessionEventKind::PrivateMessage),
       k(SessionEventKind::PrivateMessage)},
      {"channel text", frame_of(402, "#a hi"), answer_of(SessionEventKind::ChannelText),
       k(SessionEventKind::ChannelText)},
      {"malformed channel text", frame_of(402, "#a"), "", std::nullopt},
      {"msgserv", frame_of(10500, "help"), answer_of(SessionEventKind::MsgServCommand),
       k(SessionEventKind::MsgServCommand)},
      // Without a share service the share gate ends the search itself.
      {"search without shares", frame_of(200, "FILENAME CONTAINS \"a\""), frame_bytes(202, ""),
       std::nullopt},
      {"password check", frame_of(11, "alice secret"), answer_of(SessionEventKind::PasswordCheck),
       k(SessionEventKind::PasswordCheck)},
      {"motd after the delay", frame_of(621, ""), answer_of(SessionEventKind::Motd), k(SessionEventKind::Motd)},
  };
  for (const Case& c : cases) {
    LoggedInSession s;
    // The step is Continue in every row, the malformed and ignored frames included: dropping a
    // frame must not end the session.
    EXPECT_EQ(s.route(c.frame), SessionStep::Continue) << c.name;
    EXPECT_EQ(s.received(), c.client_gets) << c.name;
    // The client's bytes were compared above, so for these rows an empty event list shows that
    // whatever reply came was made without the runtime.
    if (!c.event) {
      EXPECT_TRUE(s.seen().empty()) << c.name;
      continue;
    }
    // ASSERT rather than EXPECT, because front() on the next line must not be called on an empty
    // list.
    ASSERT_EQ(s.seen().size(), 1U) << c.name;
    const SeenEvent& seen = s.seen().front();
    EXPECT_EQ(seen.kind, *c.event) << c.name;
    EXPECT_EQ(seen.session, std::optional<SessionHandle>(s.handle())) << c.name;
    // An ordinary exchange leaves no diagnostic line. The continue above means that only rows with
    // an event reach this check.
    EXPECT_TRUE(s.lines_starting("KESTRUM_").empty()) << c.name;
  }
}

// A password check can be answered in four forms, and check_form tells the fake runtime which one
// to give. Two of them fit a session that is already logged in; the other two must be withheld
// from the client and reported, while the session goes on with Continue.
TEST(SessionRouting, PasswordCheckAfterLoginUsesOnlyTheLoggedInForms) {
  struct Case {
    LoginPhaseReply::Form form;
    // Separate from degraded because Nothing is a valid outcome that sets neither: no bytes are
    // written and no line is logged.
    bool written;
    bool degraded;
  };
  const Case cases[] = {
      {LoginPhaseReply::Form::LoggedInFrames, true, false},
      {LoginPhaseReply::Form::Nothing, false, false},
      {LoginPhaseReply::Form::Frames, false, true},
      {LoginPhaseReply::Form::FramesThenRefuse, false, true},
  };
  for (const Case& c : cases) {
    LoggedInSession s;
    // Set before route, because the whole exchange with the runtime takes place inside that call.
    s.check_form = c.form;
    EXPECT_EQ(s.route(frame_of(11, "alice secret")), SessionStep::Continue);
    EXPECT_EQ(s.received(), c.written ? answer_of(SessionEventKind::PasswordCheck) : "");
    // The runtime sees exactly one event in all four rows; the forms differ only in what the
    // session does with the answer.
    ASSERT_EQ(s.seen().size(), 1U);
    // After login the check carries neither text nor payload.
    EXPECT_FALSE(s.seen().front().frame.has_value());
    EXPECT_EQ(s.seen().front().text, "");
    const auto lines = s.lines_starting("KESTRUM_PASSWORD_CHECK_DEGRADED");
    if (c.degraded) {
      ASSERT_EQ(lines.size(), 1U);
      EXPECT_EQ(lines[0], "KESTRUM_PASSWORD_CHECK_DEGRADED user=alice ip=127.0.0.1 "
                          "online-response-invariant\n");
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(SessionRouting, UnknownTypeIsReportedOnceAndDropped) {
  LoggedInSession s;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.route(frame_of(9999, "x")), SessionStep::Continue);
  }
  // A second unknown type shows that the memory of what was reported is kept per type and not per
  // session: a single flag would suppress this line too.
  EXPECT_EQ(s.route(frame_of(8888, "")), SessionStep::Continue);
  EXPECT_EQ(s.received(), "");
  EXPECT_TRUE(s.seen().empty());
  // Four dropped frames give two lines, 9999 once for its three frames and 8888 once. Comparing
  // whole vectors fixes the number of lines and their order together.
  EXPECT_EQ(s.lines_starting("KESTRUM_UNKNOWN_FRAME_DROPPED"),
            (std::vector<std::string>{
                "KESTRUM_UNKNOWN_FRAME_DROPPED user=alice ip=127.0.0.1 message_type=9999\n",
                "KESTRUM_UNKNOWN_FRAME_DROPPED user=alice ip=127.0.0.1 message_type=8888\n"}));
}

// The delay is measured from logged_in_at, so the test moves the login time instead of sleeping.
TEST(SessionRouting, MotdRequestWithinThePostLoginDelayHasNoEffect) {
  LoggedInSession s;
  // One hour is long enough that the first request falls within the delay however slowly the test
  // runs.
  s.session().post_login_event_delay = std::chrono::hours(1);
  s.session().logged_in_at = Clock::now();
  EXPECT_EQ(s.route(frame_of(621, "")), SessionStep::Continue);
  EXPECT_TRUE(s.seen().empty());
  EXPECT_EQ(s.received(), "");

  // A login two hours ago with a one-hour delay puts the request an hour past the end of the
  // delay, on the same session that was ignored before.
  s.session().logged_in_at = Clock::now() - std::chrono::hours(2);
  EXPECT_EQ(s.route(frame_of(621, "")), SessionStep::Continue);
  // Exactly one event: the early request was dropped and not kept for later, or two would be seen
  // here.
  ASSERT_EQ(s.seen().size(), 1U);
  EXPECT_EQ(s.seen().front().kind, SessionEventKind::Motd);
  EXPECT_EQ(s.received(), answer_of(SessionEventKind::Motd));
}

TEST(SessionRouting, SecondLoginIsAnsweredThenEndsTheSession) {
  LoggedInSession s;
  // The closing step is the result of route, yet the event and its answer checked below have
  // already gone through. A caller that stops at this step therefore does not cut off the reply to
  // the client.
  EXPECT_EQ(s.route(frame_of(2, "alice secret 6699 \"client\" 4")),
            close_code(SessionError::rejected(ProtocolRejection::SecondLogin)));
  ASSERT_EQ(s.seen().size(), 1U);
  EXPECT_EQ(s.seen().front().kind, SessionEventKind::AlreadyLoggedIn);
  EXPECT_EQ(s.received(), answer_of(SessionEventKind::AlreadyLoggedIn));
}

TEST(SessionRouting, EventFailures) {
  {
    // The runtime drops the reply: the session ends with Io.
    LoggedInSession s;
    // For the kinds in this set the fake runtime gives no answer. The session must take the lost
    // reply as an Io failure instead of waiting for it without end.
    s.dropped = {SessionEventKind::Whois};
    EXPECT_EQ(s.route(frame_of(603, "bob")), close_code(SessionError::Kind::Io));
  }
  {
    // No armed accepted login: Io before anything is sent.
    LoggedInSession s;
    // The handle stays the session's own and only the flag is false, so the missing armed login,
    // not a wrong handle, is what stops the events.
    s.session().accept_login(AcceptedLoginMark{false, s.handle()});
    EXPECT_EQ(s.route(frame_of(603, "bob")), close_code(SessionError::Kind::Io));
    // The password check must meet the same condition as the whois. The empty event list below
    // covers both frames.
    EXPECT_EQ(s.route(frame_of(11, "a b")), close_code(SessionError::Kind::Io));
    EXPECT_TRUE(s.seen().empty());
  }
  {
    // A raised close signal wins over the exchange.
    LoggedInSession s;
    // Raised before route starts, so the result does not depend on timing. Without the signal the
    // same whois would be answered and give Continue.
    s.session().output.close_signal_sender.raise();
    EXPECT_EQ(s.route(frame_of(603, "bob")), close_code(SessionError::Kind::Backpressure));
  }
}

// Takes the frames by value so that each string can be moved into its shared bytes. The order of
// the vector becomes the order within the message, which the flush test relies on.
OutboxMessage frames_message(std::vector<std::string> frames) {
  OutboxMessage message;
  for (std::string& frame : frames) {
    message.frames.push_back(SharedBytes::freeze(std::move(frame)));
  }
  return message;
}

TEST(SessionRouting, FlushWritesTheSetAsideMessagesFirstThenTheOutbox) {
  LoggedInSession s;
  const BudgetedSender sender = s.session().outbox_sender;
  // This message goes straight into the write queue and does not pass through the outbox, so it
  // stands for one that was set aside earlier.
  ASSERT_EQ(s.session().output.write_queue.queue(frames_message({frame_bytes(404, "one")})),
            SessionStep::Continue);
  ASSERT_EQ(try_send_within_byte_budget(sender, frames_message({frame_bytes(404, "two")})).status,
            OutboxSendStatus::Sent);
  // Two frames in one message check that a message is written whole and in its own order, not just
  // its first frame.
  ASSERT_EQ(try_send_within_byte_budget(sender, frames_message({frame_bytes(404, "three"),
                                                                frame_bytes(404, "four")}))
                .status,
            OutboxSendStatus::Sent);
  // A single call empties both places: one message from the write queue and two from the outbox,
  // four frames in all.
  EXPECT_EQ(s.run([&] { return flush_outbox(s.session()); }), SessionStep::Continue);
  EXPECT_EQ(s.received(), frame_bytes(404, "one") + frame_bytes(404, "two") + frame_bytes(404, "three") +
                              frame_bytes(404, "four"));
  // Nothing left: a second flush writes nothing and does not wait.
  EXPECT_EQ(s.run([&] { return flush_outbox(s.session()); }), SessionStep::Continue);
  // received() hands out what has arrived since it was last called, so the empty string means that
  // the second flush added nothing to the four frames read above.
  EXPECT_EQ(s.received(), "");
}

// Each block sets up what should end the wait, and the returned step tells which branch was taken.
// Continue means that one piece of work was done and the caller may wait again; the other results
// are closing codes.
TEST(SessionRouting, LoggedInWaitBranches) {
  {
    // An outgoing message is written.
    LoggedInSession s;
    // The message is in the outbox before the wait begins, so the wait finds it at once and writes
    // it itself, without a separate flush.
    ASSERT_EQ(try_send_within_byte_budget(s.session().outbox_sender, frames_message({frame_bytes(404, "hi")}))
                  .status,
              OutboxSendStatus::Sent);
    EXPECT_EQ(s.run([&] { return wait_logged_in(s.session()); }), SessionStep::Continue);
    EXPECT_EQ(s.received(), frame_bytes(404, "hi"));
  }
  {
    // Client bytes go into the decoder (an unchanged shutdown watch is no reason to stop).
    LoggedInSession s({.with_shutdown_watch = true});
    s.client_sends(frame_bytes(603, "bob"));
    EXPECT_EQ(s.run([&] { return wait_logged_in(s.session()); }), SessionStep::Continue);
    // The wait only feeds the decoder. The whois is still there to be peeked at and has not been
    // routed; handling it is left to the caller.
    EXPECT_EQ(s.session().io.peek_frame_type(), std::optional<std::uint16_t>(603));
  }
  {
    // A closed client connection.
    LoggedInSession s;
    // No bytes were sent before the close, so the wait meets the end of the stream directly. It
    // must be told apart from a failure, PeerClosed and not Io.
    s.client().close();
    EXPECT_EQ(s.run([&] { return wait_logged_in(s.session()); }), close_code(SessionError::Kind::PeerClosed));
  }
  {
    // The shutdown watch wins over a waiting message.
    LoggedInSession s({.with_shutdown_watch = true});
    ASSERT_EQ(try_send_within_byte_budget(s.session().outbox_sender, frames_message({frame_bytes(404, "hi")}))
                  .status,
              OutboxSendStatus::Sent);
    // Both reasons to return now exist before the wait starts, so the result shows their priority
    // and not which of them came first.
    s.shutdown().set(true);
    EXPECT_EQ(s.run([&] { return wait_logged_in(s.session()); }), close_code(SessionError::Kind::Shutdown));
    // The waiting message is not flushed on the way out; shutdown ends the wait without writing
    // it.
    EXPECT_EQ(s.received(), "");
  }
  {
    // The close signal, raised while the session waits.
    LoggedInSession s;
    const CloseSignalSender raiser = s.session().output.close_signal_sender;
    auto wait_then_raise = [&]() -> boost::asio::awaitable<SessionStep> {
      // The delay lets the wait below suspend first, so that the signal has to wake it and is not
      // merely found set at the start. The timer and raise_later live in this coroutine's frame
      // and the spawned coroutine uses them by reference, so the frame must last until raise() has
      // run. The wait sees to that, since nothing but the signal should end it.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
      auto raise_later = [&]() -> boost::asio::awaitable<void> {
        co_await timer.async_wait(boost::asio::use_awaitable);
        raiser.raise();
      };
      // The empty handler discards an exception from the timer coroutine, so the verdict rests on
      // the step that the wait returns.
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, raise_later(), [](std::exception_ptr) {});
      co_return co_await wait_logged_in(s.session());
    };
    EXPECT_EQ(s.run(wait_then_raise), close_code(SessionError::Kind::Backpressure));
  }
}

// A container (type 9230) holding `inner`, deflated as a client would send it.
std::string container_of(const std::string& inner) {
  // compressBound gives the largest size the deflated data can take, so compress2 cannot run out
  // of room. The variable then serves both ways: capacity going in, actual length coming out.
  uLongf size = compressBound(static_cast<uLong>(inner.size()));
  std::string deflated(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(deflated.data()), &size,
                reinterpret_cast<const Bytef*>(inner.data()), static_cast<uLong>(inner.size()), 6) != Z_OK) {
    // A throw fails the calling test at once, instead of letting it send a broken container and
    // blame the driver for the result.
    throw std::runtime_error("deflate");
  }
  // Cuts off the unused part of the buffer; otherwise its zero bytes would be sent as part of the
  // container's payload.
  deflated.resize(size);
  return frame_bytes(9230, deflated);
}

// The whole driver on a session that is already logged in, until it ends.
SessionError drive(LoggedInSession& s) {
  // Returns only when the session has ended, so a test must arrange that end before the call, for
  // instance by shutting down the client's sending side.
  return s.run([&] { return run_open_nap_session(s.session()); });
}

TEST(SessionRoutingDriver, ContainerFramesAreHandledInOrderBeforeTheNextSocketFrame) {
  LoggedInSession s;
  // The feature is switched on directly in the session state, so the test needs no negotiation
  // frames before the container.
  s.session().xkp.accept[static_cast<std::size_t>(XkpAccept::Compression)] = 1;
  // Container and outer frame leave in one send, so the outer frame may already be buffered while
  // the container is being unpacked. The inner frames must still all come first.
  s.client_sends(container_of(frame_bytes(215, "") + frame_bytes(4, "inner") + frame_bytes(10123, "")) +
                 frame_bytes(4, "outer"));
  // Closes only the sending half. The driver sees the end of the stream once the frames are
  // handled, while the client can still read the replies.
  s.client().shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(drive(s), SessionError::of(SessionError::Kind::PeerClosed));
  // Each inner frame has its own visible answer: 215 gives 217, 4 is echoed and 10123 gives 10124.
  // A lost or reordered frame would therefore show.
  EXPECT_EQ(s.received(), frame_bytes(217, "") + frame_bytes(4, "inner") + frame_bytes(10124, "0 0 0 0 0") +
                              frame_bytes(4, "outer"));
}

TEST(SessionRoutingDriver, AHashFindReachesTheSharePathOnlyAfterItsNegotiation) {
  const std::string root(64, 'a');
  for (const bool negotiated : {true, false}) {
    LoggedInSession s;
    if (negotiated) {
      s.session().xkp.accept[static_cast<std::size_t>(XkpAccept::HashRequests)] = 1;
    }
    // The echo frame behind the find shows in both runs that the session carries on, whether the
    // find was answered or dropped.
    s.client_sends(frame_bytes(9274, "find " + root) + frame_bytes(4, "next"));
    s.client().shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(drive(s), SessionError::of(SessionError::Kind::PeerClosed));
    // Without a share service the path answers the find's end line at once.
    const std::string answered = negotiated ? frame_bytes(9275, "end " + root + " 0") : "";
    // With the feature the client gets the 9275 end line and then the echo; without it, the echo
    // alone.
    EXPECT_EQ(s.received(), answered + frame_bytes(4, "next")) << negotiated;
  }
}

TEST(SessionRoutingDriver, WaitingMessagesAreWrittenBeforeTheNextClientFrame) {
  LoggedInSession s;
  // A message for the client waits in the outbox when two client frames come in: the
  // message goes out before the first frame is handled, and the message that arrives
  // while the whois is with the runtime before the second frame.
  s.client_sends(frame_bytes(603, "bob") + frame_bytes(4, "next"));
  // Queued before the driver starts, so at its first step both the client's frames and this
  // message are ready and the order is the driver's own choice.
  OutboxMessage waiting;
  waiting.frames.push_back(SharedBytes::copy_of(frame_bytes(205, "carol hi")));
  ASSERT_EQ(try_send_within_byte_budget(s.session().outbox_sender, std::move(waiting)).status,
            OutboxSendStatus::Sent);
  // Runs while the whois is with the fake runtime. Frame 4 is echoed by the driver and raises no
  // event, so the hook runs once.
  s.on_event = [&](SessionEventKind) {
    OutboxMessage during;
    during.frames.push_back(SharedBytes::copy_of(frame_bytes(205, "bob hello")));
    // Straight into the session's set-aside queue, as its waits do with what arrives.
    EXPECT_EQ(s.session().output.write_queue.queue(std::move(during)), SessionStep::Continue);
  };
  // The session is ended from outside once it is idle again.
  const CloseSignalSender raiser = s.session().output.close_signal_sender;
  // The client leaves its side open here, so the signal has to end the session. The 300 ms must be
  // enough for all four frames to be written, because the signal cuts short whatever is still
  // pending.
  auto drive_then_raise = [&]() -> boost::asio::awaitable<SessionError> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 300ms);
    auto raise = [&]() -> boost::asio::awaitable<void> {
      co_await timer.async_wait(boost::asio::use_awaitable);
      raiser.raise();
    };
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, raise(), [](std::exception_ptr) {});
    co_return co_await run_open_nap_session(s.session());
  };
  EXPECT_EQ(s.run(drive_then_raise), SessionError::of(SessionError::Kind::Backpressure));
  // The order to keep is the waiting message, the whois answer, the message that came during the
  // exchange, and last the echo of the second frame.
  EXPECT_EQ(s.received(), frame_bytes(205, "carol hi") + answer_of(SessionEventKind::Whois) +
                              frame_bytes(205, "bob hello") + frame_bytes(4, "next"));
}

// The same through the real paths: a message sent to the busy session's outbox (the
// wait that lost the race to the reply must leave the outbox open for it), and a client
// that closes its side after its frames (the end of stream must still be seen).
TEST(SessionRoutingDriver, MessagesAndTheEndOfStreamDuringAnExchangeAreNotLost) {
  LoggedInSession s;
  s.client_sends(frame_bytes(603, "bob") + frame_bytes(4, "next"));
  // The end of the stream may arrive while the whois is still with the runtime. It must neither
  // cut off the second frame nor be forgotten, hence PeerClosed only after both frames are
  // answered.
  s.client().shutdown(tcp::socket::shutdown_send);
  // Unlike the test above, the message takes the outbox through its budgeted sender, and Sent
  // shows that the outbox is still open in the middle of the exchange.
  s.on_event = [&](SessionEventKind) {
    OutboxMessage during;
    during.frames.push_back(SharedBytes::copy_of(frame_bytes(205, "bob hello")));
    EXPECT_EQ(try_send_within_byte_budget(s.session().outbox_sender, std::move(during)).status,
              OutboxSendStatus::Sent);
  };
  EXPECT_EQ(drive(s), SessionError::of(SessionError::Kind::PeerClosed));
  EXPECT_EQ(s.received(), answer_of(SessionEventKind::Whois) + frame_bytes(205, "bob hello") +
                              frame_bytes(4, "next"));
}

TEST(SessionRoutingDriver, SecondLoginIsAnsweredThenClosed) {
  LoggedInSession s;
  // The frame behind the second login is sent together with it and must not be echoed: the driver
  // stops at the rejection even with input left.
  s.client_sends(frame_bytes(2, "alice secret 6699 \"client\" 4") + frame_bytes(4, "never"));
  EXPECT_EQ(drive(s), SessionError::rejected(ProtocolRejection::SecondLogin));
  EXPECT_EQ(s.received(), answer_of(SessionEventKind::AlreadyLoggedIn));
}

TEST(SessionRoutingDriver, RaisedCloseSignalEndsAnIdleSession) {
  LoggedInSession s;
  const CloseSignalSender raiser = s.session().output.close_signal_sender;
  // Runs the session itself and returns its error; the inner coroutine does the raising after 20
  // ms. The client sends nothing and stays connected, so only the signal can end the session.
  auto raise_later = [&]() -> boost::asio::awaitable<SessionError> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
    auto raise = [&]() -> boost::asio::awaitable<void> {
      co_await timer.async_wait(boost::asio::use_awaitable);
      raiser.raise();
    };
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, raise(), [](std::exception_ptr) {});
    co_return co_await run_open_nap_session(s.session());
  };
  EXPECT_EQ(s.run(raise_later), SessionError::of(SessionError::Kind::Backpressure));
}

} // namespace
} // namespace kestrum::testing
