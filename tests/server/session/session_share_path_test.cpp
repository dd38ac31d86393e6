// The session's share path: the share gate and its terminals, the batching of
// submissions, the UTF-8 hand-over, the own-browse wait, and the answers that are still
// coming while the session goes on.

#include "session/session_share_path.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "server/session/logged_in_share.hpp"
#include "server/support/logged_in_session_fixture.hpp"
#include "server/support/share_runtime_fixture.hpp"
#include "registry/session_outbox.hpp"
#include "session/answer_lanes.hpp"
#include "session/session_routing.hpp"
#include "shares/runtime/share_session.hpp"
#include "shares/runtime/share_session_handle.hpp"

namespace kestrum::testing {
namespace {

using protocol::Frame;

TEST(SessionSharePath, GateRefusalsEndQueriesAndNameTheRefusal) {
  const std::string root_hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Row {
    const char* name;
    Frame frame;
    std::string client_gets;
  };
  const Row rows[] = {
      {"search", frame_of(200, "FILENAME CONTAINS \"a\""), frame_bytes(202, "")},
      // The browse echoes the bytes the client sent (CP932 "曲"), not their transcoding.
      {"browse", frame_of(211, "\x8b\xc8"), frame_bytes(213, "\x8b\xc8")},
      {"find", frame_of(9274, "find " + root_hex), frame_bytes(9275, "end " + root_hex + " 0")},
      {"other 9274", frame_of(9274, "attach x"), ""},
      {"submission", frame_of(100, "\"a.mp3\" 0 1 128 44100 60"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoggedInSession s;
    s.session().utf8 = false;
    EXPECT_EQ(s.route(row.frame, /*passed_on=*/row.frame.message_type == 9274),
              SessionStep::Continue);
    EXPECT_EQ(s.received(), row.client_gets);
    EXPECT_TRUE(s.seen().empty());
    EXPECT_EQ(s.lines_starting("KESTRUM_SHARE_COMMAND_DEGRADED"),
              std::vector<std::string>{"KESTRUM_SHARE_COMMAND_DEGRADED user=alice ip=127.0.0.1 "
                                       "runtime-unavailable message_type=" +
                                       std::to_string(row.frame.message_type) + "\n"});
  }
}

TEST(SessionSharePath, UnavailableStorageIsReportedOncePerSession) {
  LoggedInSession s;
  s.session().share_session = ShareSession::storage_unavailable();
  EXPECT_EQ(share_gate_answer(s.session()), ShareGateAnswer::StorageUnavailable);
  EXPECT_EQ(s.route(frame_of(200, "FILENAME CONTAINS \"a\"")), SessionStep::Continue);
  EXPECT_EQ(s.route(frame_of(102, "a.mp3")), SessionStep::Continue);
  EXPECT_EQ(s.route(frame_of(200, "FILENAME CONTAINS \"b\"")), SessionStep::Continue);
  // Without settings the 272 notice cannot be rendered: only the end frames go.
  EXPECT_EQ(s.received(), frame_bytes(202, "") + frame_bytes(202, ""));
  EXPECT_EQ(s.lines_starting("KESTRUM_SHARE_COMMAND_DEGRADED"),
            std::vector<std::string>{"KESTRUM_SHARE_COMMAND_DEGRADED user=alice ip=127.0.0.1 "
                                     "share-storage-unavailable message_type=200\n"});
  EXPECT_TRUE(s.seen().empty());
}

TEST(SessionSharePath, GateOrder) {
  ShareRuntimeFixture shares;
  LoggedInSession s;
  EXPECT_EQ(share_gate_answer(s.session()), ShareGateAnswer::RuntimeUnavailable);
  attach_login_share(s, shares);
  EXPECT_EQ(share_gate_answer(s.session()), ShareGateAnswer::Accept);
  s.session().accepted_login.armed = false;
  EXPECT_EQ(share_gate_answer(s.session()), ShareGateAnswer::SessionUnavailable);
  // A share without its key is storage the session cannot use.
  s.session().share_session_key.reset();
  EXPECT_EQ(share_gate_answer(s.session()), ShareGateAnswer::StorageUnavailable);
}

TEST(SessionSharePath, AcceptedFramesReachTheRuntimeInUtf8) {
  ShareRuntimeFixture shares;
  LoggedInSession s;
  attach_login_share(s, shares);
  s.session().utf8 = false;
  // "曲" in CP932, then in UTF-8.
  EXPECT_EQ(s.route(frame_of(200, "FILENAME CONTAINS \"\x8b\xc8\"")), SessionStep::Continue);
  // A find the extension handler passed on goes untouched.
  EXPECT_EQ(s.route(frame_of(9274, "find x"), /*passed_on=*/true), SessionStep::Continue);
  ASSERT_EQ(s.seen().size(), 2U);
  EXPECT_EQ(s.seen()[0].kind, SessionEventKind::ShareCommand);
  ASSERT_TRUE(s.seen()[0].frame.has_value());
  EXPECT_EQ(s.seen()[0].frame->payload.view(), "FILENAME CONTAINS \"\xe6\x9b\xb2\"");
  EXPECT_FALSE(s.seen()[0].share_batch_held);
  ASSERT_TRUE(s.seen()[1].frame.has_value());
  EXPECT_EQ(s.seen()[1].frame->payload.view(), "find x");
  // The runtime's frame stream reaches the client.
  EXPECT_EQ(s.received(), answer_of(SessionEventKind::ShareCommand) +
                              answer_of(SessionEventKind::ShareCommand));
}

TEST(SessionSharePath, SubmissionsReadTogetherTravelAsOneBatch) {
  ShareRuntimeFixture shares;
  LoggedInSession s;
  attach_login_share(s, shares);
  // 100, 100, 102 and 200 arrived in one read: the first is being routed, the rest wait
  // in the decoder.
  const std::string rest = frame_bytes(100, "\"b.mp3\" 0 1 128 44100 60") +
                           frame_bytes(102, "a.mp3") + frame_bytes(200, "FILENAME CONTAINS \"a\"");
  ASSERT_TRUE(s.session().io.decoder.feed(rest).has_value());
  EXPECT_EQ(s.route(frame_of(100, "\"a.mp3\" 0 1 128 44100 60")), SessionStep::Continue);
  ASSERT_EQ(s.seen().size(), 1U);
  std::vector<std::uint16_t> types;
  for (const Frame& frame : s.seen()[0].share_frames) {
    types.push_back(frame.message_type);
  }
  EXPECT_EQ(types, (std::vector<std::uint16_t>{100, 100, 102}));
  EXPECT_TRUE(s.seen()[0].share_batch_held);
  // The hold went with the event once the runtime had answered it.
  EXPECT_EQ(s.session().share_session->batches(), 0U);
  EXPECT_EQ(s.session().share_session->additions(), 0U);
  // The query stays for the driver.
  EXPECT_EQ(s.session().io.peek_frame_type(), std::optional<std::uint16_t>(200));
}

// A request the runtime drops unanswered is logged and, for a query, ended as a refused
// one is; the session goes on.
TEST(SessionSharePath, AnUnansweredRequestIsLoggedAndEndedAndTheSessionGoesOn) {
  ShareRuntimeFixture shares;
  LoggedInSession s;
  attach_login_share(s, shares);
  s.dropped = {SessionEventKind::ShareCommand};
  EXPECT_EQ(s.route(frame_of(200, "FILENAME CONTAINS \"a\"")), SessionStep::Continue);
  EXPECT_EQ(s.route(frame_of(211, "bob")), SessionStep::Continue);
  const std::string rest = frame_bytes(100, "\"b.mp3\" 0 1 128 44100 60");
  ASSERT_TRUE(s.session().io.decoder.feed(rest).has_value());
  EXPECT_EQ(s.route(frame_of(100, "\"a.mp3\" 0 1 128 44100 60")), SessionStep::Continue);
  EXPECT_EQ(s.received(), frame_bytes(202, "") + frame_bytes(213, "bob"));
  EXPECT_EQ(s.lines_starting("KESTRUM_SHARE_ITEM_SKIPPED"),
            (std::vector<std::string>{
                "KESTRUM_SHARE_ITEM_SKIPPED user=alice ip=127.0.0.1 stage=response cause=unanswered "
                "message_type=200\n",
                "KESTRUM_SHARE_ITEM_SKIPPED user=alice ip=127.0.0.1 stage=response cause=unanswered "
                "message_type=211\n",
                "KESTRUM_SHARE_ITEM_SKIPPED user=alice ip=127.0.0.1 stage=batch-item cause=unanswered\n",
            }));
}

TEST(SessionSharePath, OwnBrowseWaitsForTheSessionsEarlierShareBatches) {
  ShareRuntimeFixture shares;
  LoggedInSession s;
  attach_login_share(s, shares);
  std::shared_ptr<ShareSession> state = s.session().share_session;
  ShareBatchHold batch = ShareBatchHold::raise(state, /*addition=*/true);

  // Someone else's files and a search go to the runtime at once.
  EXPECT_EQ(s.route(frame_of(211, "bob")), SessionStep::Continue);
  EXPECT_EQ(s.route(frame_of(200, "FILENAME CONTAINS \"a\"")), SessionStep::Continue);
  ASSERT_EQ(s.seen().size(), 2U);

  // A browse of one's own files (names compared case-folded) waits for the batch.
  std::size_t seen_before_release = 0;
  const SessionStep outcome = s.run([&]() -> boost::asio::awaitable<SessionStep> {
    auto release = [&]() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                      std::chrono::milliseconds(100));
      co_await timer.async_wait(boost::asio::use_awaitable);
      seen_before_release = s.seen().size();
      batch.release();
    };
    boost::asio::co_spawn(s.executor(), release(), boost::asio::detached);
    FrameContext context{frame_of(211, "ALICE"), false, false, std::nullopt};
    co_return co_await awaited(route_logged_in_frame(s.session(), context));
  });
  EXPECT_EQ(outcome, SessionStep::Continue);
  EXPECT_EQ(seen_before_release, 2U);
  ASSERT_EQ(s.seen().size(), 3U);
  EXPECT_EQ(s.seen().back().kind, SessionEventKind::ShareCommand);
  EXPECT_EQ(state->batches(), 0U);
}

// Answers the runtime sends through streams the test holds the sending end of, one per
// share request, in order.
struct HeldStreams {
  std::vector<FrameStreamSender> senders;

  void answer_with_held(LoggedInSession& s) {
    s.stream_with = [this, &s](const SessionEvent&) {
      FrameStream stream = FrameStream::create(s.executor(), 64);
      senders.push_back(std::move(stream.sender));
      return FrameStreamReply(std::move(stream.receiver));
    };
  }
  // Sends `frames` on stream `index` and then ends it when `end`.
  void send(LoggedInSession& s, std::size_t index, std::vector<std::string> frames, bool end) {
    FrameStreamSender& sender = senders.at(index);
    s.run([&]() -> boost::asio::awaitable<bool> {
      for (std::string& frame : frames) {
        if (!co_await sender.send(SharedBytes::copy_of(frame))) {
          co_return false;
        }
      }
      if (end) {
        co_await sender.end();
      }
      co_return true;
    });
  }
};

// A logged-in session with an open share whose share requests the runtime answers
// through held streams.
struct HeldAnswers {
  HeldAnswers() {
    attach_login_share(s, shares);
    held.answer_with_held(s);
  }
  ShareRuntimeFixture shares;
  LoggedInSession s;
  HeldStreams held;
};

// One logged-in wait: what the session does next on its own.
SessionStep serve_once(LoggedInSession& s) {
  return s.run([&] { return wait_logged_in(s.session()); });
}

// Logged-in waits until no answer is pending.
void serve_until_answered(LoggedInSession& s) {
  while (!s.session().answers.empty()) {
    ASSERT_EQ(serve_once(s), SessionStep::Continue);
  }
}

void deliver_to(LoggedInSession& s, const std::string& frame) {
  OutboxMessage message;
  message.frames.push_back(SharedBytes::copy_of(frame));
  ASSERT_EQ(try_send_within_byte_budget(s.session().outbox_sender, std::move(message)).status,
            OutboxSendStatus::Sent);
}

// A search whose answer is still coming (other servers answer it too) leaves the session
// free: its next frames are served at once, and what is sent to its user arrives; the
// search's results come as they come, each after what reached the user before it.
TEST(SessionSharePath, ASearchStillAnsweredLeavesTheSessionFree) {
  HeldAnswers answers;
  LoggedInSession& s = answers.s;
  HeldStreams& held = answers.held;
  EXPECT_EQ(s.route(frame_of(200, "FILENAME CONTAINS \"far\"")), SessionStep::Continue);
  EXPECT_EQ(s.session().answers.pending(), 1U);
  EXPECT_EQ(s.received(), "");

  // A whois is answered, and a private message to the user reaches him.
  EXPECT_EQ(s.route(frame_of(603, "alice")), SessionStep::Continue);
  EXPECT_EQ(s.received(), answer_of(SessionEventKind::Whois));
  deliver_to(s, frame_bytes(205, "bob hi"));
  EXPECT_EQ(serve_once(s), SessionStep::Continue);
  EXPECT_EQ(s.received(), frame_bytes(205, "bob hi"));

  // A result comes; then a linked server's refusal reaches the user as a message just
  // before the search's end: the refusal is written first.
  held.send(s, 0, {frame_bytes(201, "near one")}, false);
  EXPECT_EQ(serve_once(s), SessionStep::Continue);
  EXPECT_EQ(s.received(), frame_bytes(201, "near one"));
  deliver_to(s, frame_bytes(404, "<b.example> Remote search denied"));
  held.send(s, 0, {frame_bytes(202, "")}, true);
  ASSERT_NO_FATAL_FAILURE(serve_until_answered(s));
  EXPECT_EQ(s.received(), frame_bytes(404, "<b.example> Remote search denied") + frame_bytes(202, ""));
}

// A second search while one is answered waits in the search lane: its answer comes after
// the first one's 202, however early it is ready. A browse goes on beside them.
TEST(SessionSharePath, ASecondSearchIsAnsweredAfterTheFirstAndABrowseBesideThem) {
  HeldAnswers answers;
  LoggedInSession& s = answers.s;
  HeldStreams& held = answers.held;
  EXPECT_EQ(s.route(frame_of(200, "FILENAME CONTAINS \"far\"")), SessionStep::Continue);
  EXPECT_EQ(s.route(frame_of(200, "FILENAME CONTAINS \"again\"")), SessionStep::Continue);
  EXPECT_EQ(s.route(frame_of(211, "bob")), SessionStep::Continue);
  ASSERT_EQ(held.senders.size(), 3U);
  held.send(s, 1, {frame_bytes(404, "search failed: too many pending searches"), frame_bytes(202, "")},
            true);
  held.send(s, 2, {frame_bytes(212, "bob \"a.mp3\""), frame_bytes(213, "bob 0")}, true);
  EXPECT_EQ(serve_once(s), SessionStep::Continue);
  EXPECT_EQ(s.received(), frame_bytes(212, "bob \"a.mp3\"") + frame_bytes(213, "bob 0"));

  held.send(s, 0, {frame_bytes(201, "far one"), frame_bytes(202, "")}, true);
  ASSERT_NO_FATAL_FAILURE(serve_until_answered(s));
  EXPECT_EQ(s.received(), frame_bytes(201, "far one") + frame_bytes(202, "") +
                              frame_bytes(404, "search failed: too many pending searches") +
                              frame_bytes(202, ""));
}

// A refusal the session answers itself takes its request's lane too: while a search is
// still answered, a search refused by the share gate ends after it.
TEST(SessionSharePath, ARefusedSearchEndsAfterTheSearchStillAnswered) {
  HeldAnswers answers;
  LoggedInSession& s = answers.s;
  HeldStreams& held = answers.held;
  EXPECT_EQ(s.route(frame_of(200, "FILENAME CONTAINS \"far\"")), SessionStep::Continue);
  s.session().accepted_login.armed = false;
  EXPECT_EQ(s.route(frame_of(200, "FILENAME CONTAINS \"refused\"")), SessionStep::Continue);
  EXPECT_EQ(s.received(), "");
  held.send(s, 0, {frame_bytes(202, "")}, true);
  ASSERT_NO_FATAL_FAILURE(serve_until_answered(s));
  EXPECT_EQ(s.received(), frame_bytes(202, "") + frame_bytes(202, ""));
}

// With the most answers pending, the next share request waits until one of them ends;
// the session's end lets every pending answer go, and their senders see it.
TEST(SessionSharePath, PendingAnswersAreBoundedAndLetGoAtTheEnd) {
  HeldAnswers answers;
  LoggedInSession& s = answers.s;
  HeldStreams& held = answers.held;
  for (std::size_t i = 0; i < kMostPendingAnswers; ++i) {
    EXPECT_EQ(s.route(frame_of(211, "user" + std::to_string(i))), SessionStep::Continue);
  }
  ASSERT_EQ(s.seen().size(), kMostPendingAnswers);
  std::size_t seen_before_end = 0;
  const SessionStep outcome = s.run([&]() -> boost::asio::awaitable<SessionStep> {
    auto end_one = [&]() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                      std::chrono::milliseconds(100));
      co_await timer.async_wait(boost::asio::use_awaitable);
      seen_before_end = s.seen().size();
      co_await held.senders[0].end();
    };
    boost::asio::co_spawn(s.executor(), end_one(), boost::asio::detached);
    FrameContext context{frame_of(200, "FILENAME CONTAINS \"more\""), false, false, std::nullopt};
    co_return co_await awaited(route_logged_in_frame(s.session(), context));
  });
  EXPECT_EQ(outcome, SessionStep::Continue);
  EXPECT_EQ(seen_before_end, kMostPendingAnswers);
  EXPECT_EQ(s.seen().size(), kMostPendingAnswers + 1);
  EXPECT_EQ(s.session().answers.pending(), kMostPendingAnswers);

  (void)s.run([&]() { return end_open_nap_session(s.session(), SessionError::of(SessionError::Kind::PeerClosed)); });
  EXPECT_TRUE(s.session().answers.empty());
  const bool sent = s.run([&]() { return held.senders[1].send(SharedBytes::copy_of(frame_bytes(212, "late"))); });
  EXPECT_FALSE(sent);
  EXPECT_EQ(s.received(), "");
}

} // namespace
} // namespace kestrum::testing
