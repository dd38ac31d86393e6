#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "runtime/login_attempt.hpp"
#include "runtime/login_outcome.hpp"
#include "server/session/open_nap_session_harness.hpp"
#include "server/support/async_test_support.hpp"
#include "session/session_connection.hpp"
#include "session/session_waits.hpp"
#include "session/session_wake.hpp"

namespace kestrum {
namespace {

using testing::frame_bytes;
using testing::SessionHarness;
using SessionErrorKind = SessionError::Kind;

TEST(SessionSetUp, InvalidFrameLimitsEndTheConnectionBeforeAnythingExists) {
  struct Case {
    std::uint64_t max_payload;
    std::uint64_t max_buffered;
    bool accepted;
  };
  for (const Case& c : {Case{65535, 65539, true}, Case{65535, 65538, false},
                        Case{65536, 70000, false}}) {
    testing::HarnessOptions options;
    options.max_payload = c.max_payload;
    options.max_buffered = c.max_buffered;
    options.read_buffer = 4096;
    SessionHarness h(options);
    SessionStart start = h.start();
    auto made = make_open_nap_session(start, h.io.get_executor());
    EXPECT_EQ(made.has_value(), c.accepted) << c.max_buffered;
    if (!made) {
      EXPECT_EQ(made.error(), SessionError::rejected(ProtocolRejection::Framing));
      // The whole connection goes with the refusal: the client reads end of stream and
      // not a byte.
      { SessionStart dropped = std::move(start); }
      std::string out;
      boost::system::error_code error;
      boost::asio::read(h.client, boost::asio::dynamic_buffer(out), error);
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(error, boost::asio::error::eof);
    }
  }
}

TEST(SessionSetUp, SessionIdsAreFreshVersion4Uuids) {
  SessionHarness h;
  SessionHarness g;
  auto first = h.make();
  auto second = g.make();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->session_id, second->session_id);
  for (const OpenNapSession* session : {first.get(), second.get()}) {
    EXPECT_EQ(session->session_id.bytes[6] >> 4, 4);
    EXPECT_EQ(session->session_id.bytes[8] >> 6, 2);
  }
}

TEST(SessionSetUp, RecordTakesItsValuesFromTheContext) {
  SessionHarness h(testing::HarnessOptions{.login_timeout = std::chrono::milliseconds(2500)});
  SessionStart start = h.start();
  start.xkp_flags.accept[static_cast<std::size_t>(XkpAccept::Fingerprint)] = 1;
  start.xkp_flags.accept[static_cast<std::size_t>(XkpAccept::Utf8Text)] = 1;
  auto session = h.make(std::move(start));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->login_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(session->phase(), SessionPhase::Login);
  EXPECT_TRUE(session->utf8); // the 9290 accept flag turns UTF-8 on
  EXPECT_TRUE(session->xkp_fingerprint_cell);
  EXPECT_FALSE(session->xkp_punch_table);
  EXPECT_EQ(session->io.read_limit, 65539U);
  EXPECT_FALSE(session->accepted_login.armed);
}

TEST(SessionEndLine, WrittenOnlyForASessionWithAnIdentity) {
  SessionHarness h;
  auto session = h.make();
  const SessionError end = SessionError::of(SessionErrorKind::PeerClosed);
  EXPECT_FALSE(session_end_line(*session, end, std::chrono::steady_clock::now()));

  SessionIdentity identity;
  identity.name = "alice";
  session->set_identity(identity);
  const auto now = std::chrono::steady_clock::now();
  session->logged_in_at = now - std::chrono::seconds(3);
  session->output.traffic.last_received_type = 215;
  session->output.traffic.last_received_at = now - std::chrono::milliseconds(40);
  session->closing.port_change = PortChange{5000, 8888};
  const auto line = session_end_line(*session, end, now);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("KESTRUM_SESSION_END user=alice ip=127.0.0.1 peer_port=")) << *line;
  for (const char* part : {" connected_seconds=3 ", " last_received_message_type=215 ",
                           " last_received_ago_ms=40 ", " last_sent_message_type=- ",
                           " last_pong_ago_ms=- ", " new_peer_port=5000 new_local_port=8888 ",
                           " end=PeerClosed"}) {
    EXPECT_NE(line->find(part), std::string::npos) << part << " in " << *line;
  }
}

TEST(SessionIo, ReadStepMovesPendingBytesBeforeReadingAndParksBytesTheDecoderCannotTake) {
  testing::HarnessOptions options;
  options.max_payload = 8;
  options.max_buffered = 12;
  options.read_buffer = 6;
  SessionHarness h(options);
  auto session = h.make();
  SessionIo& io = session->io;

  // Room in the decoder and bytes waiting: they go in without a socket read.
  io.pending_input = "abc";
  EXPECT_EQ(testing::run_coro(h.io, [&] { return io.read_step(); }), SessionStep::Continue);
  EXPECT_EQ(io.pending_size(), 0U);
  EXPECT_EQ(io.decoder.buffered(), 3U);

  // A read limited by the decoder's room goes straight in.
  h.send("0123456789");
  EXPECT_EQ(testing::run_coro(h.io, [&] { return io.read_step(); }), SessionStep::Continue);
  EXPECT_EQ(io.decoder.buffered(), 9U); // 3 + the read buffer's 6
  EXPECT_EQ(testing::run_coro(h.io, [&] { return io.read_step(); }), SessionStep::Continue);
  EXPECT_EQ(io.decoder.buffered(), 12U); // only 3 more fit

  // The decoder is full: the next read lands in pending input.
  EXPECT_EQ(testing::run_coro(h.io, [&] { return io.read_step(); }), SessionStep::Continue);
  EXPECT_EQ(io.pending_size(), 1U);
  EXPECT_EQ(io.pending_view(), "9");
}

TEST(SessionIo, EndOfStreamAndResetArePeerClosedOtherErrorsAreIo) {
  {
    SessionHarness h;
    auto session = h.make();
    h.finish_sending();
    EXPECT_EQ(testing::run_coro(h.io, [&] { return session->io.read_step(); }),
              close_code(SessionErrorKind::PeerClosed));
  }
  {
    SessionHarness h;
    auto session = h.make();
    h.client.set_option(boost::asio::socket_base::linger(true, 0));
    h.client.close(); // sends a reset
    EXPECT_EQ(testing::run_coro(h.io, [&] { return session->io.read_step(); }),
              close_code(SessionErrorKind::PeerClosed));
  }
  {
    SessionHarness h;
    auto session = h.make();
    session->io.stream->socket().close(); // reading a closed socket: bad descriptor
    EXPECT_EQ(testing::run_coro(h.io, [&] { return session->io.read_step(); }),
              close_code(SessionErrorKind::Io));
  }
}

TEST(SessionIo, BytesTheDecoderRefusesAreFraming) {
  testing::HarnessOptions options;
  options.max_payload = 8;
  options.max_buffered = 12;
  SessionHarness h(options);
  auto session = h.make();
  h.send(frame_bytes(215, std::string(8, 'x')) + frame_bytes(215, std::string(9, 'x')));
  EXPECT_EQ(testing::run_coro(h.io, [&] { return session->io.read_step(); }), SessionStep::Continue);
  ASSERT_TRUE(session->io.decoder.decode().has_value());
  // The second header announces 9 payload bytes, over the limit of 8.
  while (session->io.decoder.buffered() < 4) {
    ASSERT_EQ(testing::run_coro(h.io, [&] { return session->io.read_step(); }), SessionStep::Continue);
  }
  EXPECT_FALSE(session->io.decoder.decode().has_value());
  EXPECT_EQ(testing::run_coro(h.io, [&] { return session->io.read_step(); }), SessionStep::Continue);
  EXPECT_EQ(session->io.pending_size() > 0 || session->io.decoder.failed(), true);
}

// Reads as the session's waits do, with the bell between reads, until `count` frames are
// decoded: their payloads in order. The socket wait is cancelled at the end, as a serving
// wait does, so that the context runs out of work.
boost::asio::awaitable<std::vector<std::string>> session_io_read_frames(OpenNapSession* session,
                                                                         std::size_t count) {
  std::vector<std::string> payloads;
  while (payloads.size() < count) {
    const SessionStep step = session->io.read_now(*session->wake);
    if (step == SessionStep::Pending) {
      co_await session->wake->bell()->wait();
      continue;
    }
    if (step != SessionStep::Continue) {
      ADD_FAILURE() << "read step " << static_cast<int>(step);
      break;
    }
    for (auto frame = session->io.decoder.decode(); frame && *frame; frame = session->io.decoder.decode()) {
      payloads.emplace_back((*frame)->payload.view());
    }
  }
  session->wake->cancel_socket_waits(*session->io.stream);
  co_return payloads;
}

// The input wait of a plain socket reads a few bytes itself; what it brings comes first,
// and the rest follows from the socket, whether a frame fits the wait's read, fills it
// exactly, or runs past it, and whether frames come one by one or all at once.
TEST(SessionIo, ReadNowKeepsTheStreamWholeWhateverTheWaitBrings) {
  const std::size_t wait_bytes = SessionWake::kReceiveBytes;
  const std::vector<std::size_t> sizes = {0, 10, wait_bytes - 8, wait_bytes - 4, wait_bytes - 3,
                                          3 * wait_bytes, 5, 1000, 1};
  std::vector<std::string> expected;
  std::string stream;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    expected.emplace_back(sizes[i], static_cast<char>('a' + i));
    stream += frame_bytes(215, expected.back());
  }
  for (const bool one_by_one : {true, false}) {
    SCOPED_TRACE(one_by_one ? "one by one" : "all at once");
    SessionHarness h;
    auto session = h.make();
    std::vector<std::string> got;
    if (one_by_one) {
      for (const std::string& payload : expected) {
        h.send(frame_bytes(215, payload));
        for (std::string& read : testing::run_coro(h.io, [&] { return session_io_read_frames(session.get(), 1); })) {
          got.push_back(std::move(read));
        }
      }
    } else {
      EXPECT_EQ(session->io.read_now(*session->wake), SessionStep::Pending); // the wait starts
      h.send(stream);
      got = testing::run_coro(h.io, [&] { return session_io_read_frames(session.get(), expected.size()); });
    }
    EXPECT_EQ(got, expected);
  }
}

// Cancelling the input wait (a serving wait ends) may come after its read already took
// bytes: until its completion has handed them over the input is not ready, so bytes sent
// later are never read ahead of them.
TEST(SessionIo, BytesOfACancelledInputWaitStillComeFirst) {
  SessionHarness h;
  auto session = h.make();
  SessionWake& wake = *session->wake;
  h.send(frame_bytes(215, "first"));
  // The bytes are there when the wait starts: its read takes them at once and its
  // completion is queued, so the cancel comes too late to stop it.
  wake.input_drained(*session->io.stream);
  wake.cancel_socket_waits(*session->io.stream);
  h.send(frame_bytes(215, "second"));
  EXPECT_EQ(session->io.read_now(wake), SessionStep::Pending);
  EXPECT_EQ(testing::run_coro(h.io, [&] { return session_io_read_frames(session.get(), 2); }),
            (std::vector<std::string>{"first", "second"}));
}

TEST(SessionWaits, StopSourcesOutrankACompletedOperation) {
  struct Case {
    bool shutdown;
    bool close_signal;
    bool client_closed;
    SessionStep expected;
  };
  for (const Case& c :
       {Case{true, false, false, close_code(SessionErrorKind::Shutdown)},
        Case{false, true, true, close_code(SessionErrorKind::Backpressure)},
        Case{true, true, true, close_code(SessionErrorKind::Shutdown)},
        Case{false, false, false, SessionStep::Continue}, Case{false, false, true, SessionStep::Continue}}) {
    SessionHarness h;
    auto session = h.make();
    if (c.client_closed) {
      h.finish_sending();
    }
    if (c.close_signal) {
      session->output.close_signal_sender.raise();
    }
    if (c.shutdown) {
      h.shutdown->set(true);
    }
    auto result = testing::run_coro(h.io, [&]() -> boost::asio::awaitable<std::expected<int, SessionStep>> {
      auto done = []() -> boost::asio::awaitable<int> { co_return 5; }();
      co_return co_await await_while_serving(*session, std::move(done));
    });
    if (c.expected == SessionStep::Continue) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, 5);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.expected);
    }
  }
}

TEST(SessionWaits, ServingKeepsReadingAndEndsOnTheFirstCloseCode) {
  SessionHarness h;
  auto session = h.make();
  h.send(frame_bytes(215, ""));
  h.finish_sending();
  // A reply that never comes: the wait reads the frame, then meets the end of stream.
  auto [sender, receiver] = make_one_shot<int>(h.io.get_executor());
  auto result = testing::run_coro(h.io, [&] { return await_while_serving(*session, receiver); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), close_code(SessionErrorKind::PeerClosed));
  EXPECT_EQ(session->io.decoder.buffered(), 4U);

  // A reply dropped unsent is Io.
  SessionHarness g;
  auto other = g.make();
  auto [dropped, waiting] = make_one_shot<int>(g.io.get_executor());
  { auto gone = std::move(dropped); }
  auto failed = testing::run_coro(g.io, [&] { return await_while_serving(*other, waiting); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), close_code(SessionErrorKind::Io));
}

// Sends one frame to the session's own outbox, as another session would.
OutboxSendStatus send_to_outbox_of(OpenNapSession& session, const std::string& frame) {
  OutboxMessage message;
  message.frames.push_back(protocol::SharedBytes::copy_of(frame));
  return try_send_within_byte_budget(session.outbox_sender, std::move(message)).status;
}

TEST(SessionWaits, OutboxMessagesArrivingMeanwhileWaitInTheLocalQueue) {
  SessionHarness h;
  auto session = h.make();
  ASSERT_EQ(send_to_outbox_of(*session, frame_bytes(404, "hello")), OutboxSendStatus::Sent);
  auto [sender, receiver] = make_one_shot<int>(h.io.get_executor());
  boost::asio::steady_timer later(h.io, std::chrono::milliseconds(50));
  later.async_wait([s = std::move(sender)](boost::system::error_code) mutable { s.send(9); });
  // The wait leaves its socket wait pending for the session's next read.
  auto result =
      testing::run_coro_beside_tasks(h.io, [&] { return await_while_serving(*session, receiver); });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 9);
  EXPECT_EQ(session->output.write_queue.size(), 1U);
  EXPECT_TRUE(session->wake->socket_wait_pending());
}

// Everything ready at the same moment: the reply decides the wait, and the outbox
// message and the client's bytes that came with it are kept for the next step, in order.
TEST(SessionWaits, ASimultaneousReplyWinsAndLosesNothing) {
  SessionHarness h;
  auto session = h.make();
  ASSERT_EQ(send_to_outbox_of(*session, frame_bytes(404, "hello")), OutboxSendStatus::Sent);
  h.send(frame_bytes(215, ""));
  auto [sender, receiver] = make_one_shot<int>(h.io.get_executor());
  ASSERT_TRUE(sender.send(7));
  auto result =
      testing::run_coro_beside_tasks(h.io, [&] { return await_while_serving(*session, receiver); });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
  const std::size_t kept = session->output.write_queue.size() + (session->outbox.try_recv() ? 1U : 0U);
  EXPECT_EQ(kept, 1U);
  // The session's next reads, as its driver makes them: through the wake-up, whose
  // pending wait may already hold the client's bytes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!session->io.peek_frame_type() && std::chrono::steady_clock::now() < deadline) {
    const SessionStep read = session->io.read_now(*session->wake);
    ASSERT_FALSE(is_close_code(read));
    if (read == SessionStep::Pending) {
      h.io.restart();
      (void)h.io.run_one_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(session->io.peek_frame_type(), std::optional<std::uint16_t>(215));
}

TEST(LoginRefusals, TheCloseCodeCarriesTheReason) {
  // The close code carries the reason above the RegisteredLoginRejected code.
  EXPECT_EQ(error_debug(SessionError::registered_login_rejected(LoginRefusal::Encoding)),
            "RegisteredLoginRejected(Encoding)");
}

TEST(LoginAttempt, ClientTextAndRecordRules) {
  struct TextCase {
    bool utf8;
    std::string bytes;
    std::optional<std::string> expected;
  };
  const std::vector<TextCase> texts{
      {true, "\x83\x65\x83\x58\x83\x67", "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"}, // CP932 fallback
      {false, "\xE3\x83\x86", "\xE3\x83\x86"},   // not CP932 (lead byte alone): UTF-8 it is
      {false, " \t WinMX \t", "WinMX"},
      {false, std::string(40, 'a'), std::string(32, 'a')},
      {true, "\xE3\x80\x80x\xE3\x80\x80", "x"}, // ideographic spaces are white space
      {true, "\xFF\xFF\xFF", std::nullopt},
  };
  for (const TextCase& c : texts) {
    EXPECT_EQ(login_client_text(c.utf8, c.bytes), c.expected) << c.bytes;
  }

  const boost::asio::ip::tcp::endpoint peer(boost::asio::ip::make_address("192.0.2.7"), 6699);
  struct RecordCase {
    std::string client;
    std::string settings;
    bool built;
  };
  for (const RecordCase& c : {RecordCase{"WinMX", "server.example", true},
                              RecordCase{"WinMX", "", false},
                              RecordCase{"Win\tMX", "server.example", false},
                              RecordCase{"WinMX", "server\x7f", false},
                              RecordCase{"Win\xC2\x85MX", "server.example", false},
                              RecordCase{"Win\xC2\xA0MX", "server.example", true}}) {
    const auto record = build_login_attempt(peer, c.client, c.settings);
    EXPECT_EQ(record.has_value(), c.built) << c.client << " / " << c.settings;
    if (record) {
      EXPECT_EQ(record->attempt_id[6] >> 4, 4);
      EXPECT_EQ(record->attempt_id[8] >> 6, 2);
      EXPECT_EQ(record->peer, peer);
    }
  }
}

TEST(SessionHelpers, SelfBrowse) {
  EXPECT_TRUE(is_self_browse(protocol::Frame{211, protocol::SharedBytes::copy_of(std::string("ALICE"))}, "alice"));
  EXPECT_FALSE(is_self_browse(protocol::Frame{211, protocol::SharedBytes::copy_of(std::string("bob"))}, "alice"));
  EXPECT_FALSE(is_self_browse(protocol::Frame{200, protocol::SharedBytes::copy_of(std::string("alice"))}, "alice"));
}

// A step that ends the session reads back as the reason it was made of; a reason that
// carries more than its code (a wrong message type's number, a registered login's other
// reasons) reads back as its code's, and a step that ends nothing reads as Io.
TEST(SessionStepReadBack, EachCloseCodeReadsBackAsItsReason) {
  using K = SessionErrorKind;
  const SessionError reasons[] = {
      SessionError::rejected(ProtocolRejection::WrongMessageType),
      SessionError::rejected(ProtocolRejection::MalformedLogin),
      SessionError::rejected(ProtocolRejection::Framing),
      SessionError::rejected(ProtocolRejection::SecondLogin),
      SessionError::registered_login_rejected(RegisteredLoginRejection::InvalidLogin),
      SessionError::of(K::PeerClosed),
      SessionError::of(K::Shutdown),
      SessionError::of(K::Backpressure),
      SessionError::of(K::GhostKill),
      SessionError::of(K::StatsPushFull),
      SessionError::of(K::LoginTimeout),
      SessionError::of(K::EventQueueClosed),
      SessionError::of(K::EventQueueFull),
      SessionError::of(K::AuthenticationChannelClosed),
      SessionError::of(K::RegistryCleanupFailed),
      SessionError::of(K::ShareCleanupFailed),
      SessionError::of(K::Io),
  };
  for (const SessionError& reason : reasons) {
    SCOPED_TRACE(error_debug(reason));
    EXPECT_EQ(static_cast<std::uint16_t>(close_code(reason)), reason.code());
    EXPECT_EQ(session_error_of(close_code(reason)), reason);
  }
  EXPECT_EQ(session_error_of(close_code(SessionError::wrong_message_type(8000))),
            SessionError::rejected(ProtocolRejection::WrongMessageType));
  EXPECT_EQ(session_error_of(close_code(
                SessionError::registered_login_rejected(RegisteredLoginRejection::WrongPassword))),
            SessionError::registered_login_rejected(RegisteredLoginRejection::InvalidLogin));
  for (const SessionStep step :
       {SessionStep::Continue, SessionStep::Pending, SessionStep::ShutdownUnchanged}) {
    EXPECT_EQ(session_error_of(step), SessionError::of(K::Io));
  }
}

} // namespace
} // namespace kestrum
