/*
 * Drives the session's frame writing end to end over a real loopback TCP connection and compares
 * the bytes a client receives, the returned SessionStep, the diagnostic lines and the counters
 * left in the session output. A fixture holds both ends of the connection plus the outbox, close
 * signal, shutdown watch and local write queue that the writing functions reach through one
 * SessionOutput. Tests put messages in the outbox or local queue, or pass blocks directly, run one
 * coroutine at a time on the fixture's io_context, and then read the client side to its end.
 * Reading the client shuts down the server's sending side, so it comes after the last write of a
 * test.
 */
#include "session/session_frame_writer.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include "server/support/decoded_frames.hpp"
#include "server/support/zlib_test_support.hpp"

#include "core/diagnostic_line.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

using testing::frame_bytes;
using testing::inflate_all;

using boost::asio::ip::tcp;
using protocol::SharedBytes;

// A frame of `size` bytes in all, header included, with a repetitive payload.
std::string frame_of_size(std::uint16_t type, std::size_t size) {
  std::string payload;
  // The 4 subtracted here is the frame header, so 1005 gives a payload of 1001 bytes. Writing the
  // test as i + 4 < size avoids the unsigned wrap that size - 4 would have for small sizes; any
  // size up to 4 gives an empty payload and a frame of 4 bytes.
  for (std::size_t i = 0; i + 4 < size; ++i) {
    payload.push_back(static_cast<char>('a' + i % 5));
  }
  return frame_bytes(type, payload);
}

// Keeps the matching lines in their logged order, so a test can compare one family of diagnostics
// exactly while unrelated lines pass unnoticed.
std::vector<std::string> lines_starting(const std::vector<std::string>& lines,
                                        std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.starts_with(prefix)) {
      out.push_back(line);
    }
  }
  return out;
}

// A connected pair of loopback sockets; the session writes on `server`, the test reads
// what the client got from `client`.
struct LoopbackSession {
  // Wires a complete SessionOutput with small limits. Port 0 lets the system choose a free port,
  // so fixtures do not collide. The payload limit and the local queue limit are both 1000, which
  // the byte counts in the tests are built around; tests that need other limits overwrite them
  // before the first write.
  LoopbackSession()
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)), server_(io_),
        client_(io_), pool_(2) {
    // A blocking connect can come before accept on one thread because the listening socket's
    // backlog completes the handshake; accept then picks up the connection that is already there.
    client_.connect(acceptor_.local_endpoint());
    acceptor_.accept(server_);
    // From here on server_ is moved from, and the connection is reached only through
    // transport_->socket().
    transport_ = std::make_unique<TcpSessionTransport>(std::move(server_));
    auto [sender, receiver] = make_session_outbox(io_.get_executor(), 1 << 20);
    sender_ = std::move(sender);
    receiver_ = std::make_unique<BudgetedReceiver>(std::move(receiver));
    auto [signal_sender, signal_receiver] = make_close_signal();
    close_signal_ = std::make_unique<CloseSignalReceiver>(std::move(signal_receiver));
    shutdown_ = make_shutdown_watch();

    // The transport, pool, close signal and outbox are handed over as raw pointers, so their
    // owners in this fixture must outlive each use of output_. Declaring output_ last makes it the
    // first member to be destroyed.
    output_.transport = transport_.get();
    output_.pool = &pool_;
    output_.shutdown = shutdown_;
    output_.close_signal = close_signal_.get();
    output_.close_signal_sender = signal_sender;
    output_.outbox = receiver_.get();
    output_.write_queue = LocalWriteQueue(1000);
    output_.activity = std::make_shared<ActivityHistory>();
    output_.payload_limit = 1000;
    output_.user_name = "alice";
    output_.peer_ip = "127.0.0.1";
  }

  // Runs the coroutine on io_, so timers and other handlers queued there can run while the write
  // is suspended. The block is only viewed and has to stay alive until this returns.
  SessionStep write(std::string_view block) {
    return testing::run_coro(io_, [&] { return write_session_frames(output_, block); });
  }

  SessionStep write_message(OutboxMessage message) {
    // The message is moved out when the lambda is called, so the lambda can produce its coroutine
    // only once.
    return testing::run_coro(io_,
                             [&] { return write_outbox_message(output_, std::move(message)); });
  }

  // Everything the client has received once the server stops sending.
  std::string received() {
    boost::system::error_code ignored;
    // The end of stream this sends is what lets the blocking read below finish. Nothing can be
    // written on the session afterwards, so a test calls this once, after its last write.
    transport_->socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::string out;
    boost::system::error_code error;
    // Reading runs until an error, and end of file is the expected one; the error is therefore not
    // checked, and out keeps what arrived before it.
    boost::asio::read(client_, boost::asio::dynamic_buffer(out), error);
    return out;
  }

  // lines_ and the sink come before all other members, so they are built first and destroyed last:
  // a diagnostic written while the sockets, the pool or the output are torn down still finds a
  // live vector.
  std::vector<std::string> lines_;
  ScopedDiagnosticSink sink_{[this](std::string_view line) { lines_.emplace_back(line); }};
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket server_;
  tcp::socket client_;
  BlockingPool pool_;
  std::unique_ptr<TcpSessionTransport> transport_;
  BudgetedSender sender_;
  std::unique_ptr<BudgetedReceiver> receiver_;
  std::unique_ptr<CloseSignalReceiver> close_signal_;
  std::shared_ptr<ShutdownWatch> shutdown_;
  SessionOutput output_;
};

// The steps share one session because the once-per-type rule is session state: the second step
// repeats the 201 frame of the first and must log nothing. Reordering the steps changes which of
// them is expected to log.
TEST(SessionFrameWriter, DropsOversizeFramesAndLogsEachTypeOnce) {
  LoopbackSession s;
  const std::string big201 = frame_of_size(201, 1005);  // payload 1001 > L
  const std::string edge201 = frame_of_size(201, 1004); // payload exactly L
  const std::string big9275 = frame_of_size(9275, 2000);
  const std::string chat = frame_bytes(205, "hi");
  // Two bytes are fewer than the 4-byte header, so no frame can be parsed from them. The explicit
  // length keeps the zero byte, which would otherwise end the string.
  const std::string tail("\x09\x00", 2);
  const std::string hello = frame_bytes(206, "hello");
  struct Step {
    std::string block;
    std::string sent;
    std::vector<std::string> new_lines;
    // The traffic marks after the step: the last whole frame sent (unchanged when
    // nothing was).
    std::uint16_t last_type;
    std::optional<std::uint64_t> last_payload_bytes;
  };
  const std::vector<Step> steps = {
      {big201,
       "",
       {"KESTRUM_FRAME_OVERSIZE_DROPPED user=alice ip=127.0.0.1 message_type=201 "
        "payload_bytes=1001 limit=1000"},
       0,
       std::nullopt},
      {big201, "", {}, 0, std::nullopt},
      {chat + big201 + edge201 + big9275,
       chat + edge201,
       {"KESTRUM_FRAME_OVERSIZE_DROPPED user=alice ip=127.0.0.1 message_type=9275 "
        "payload_bytes=1996 limit=1000"},
       201,
       1000},
      // A tail is sent with a block that lost nothing, and dropped with one that did.
      {chat + tail, chat + tail, {"KESTRUM_FRAME_UNPARSED_TAIL user=alice ip=127.0.0.1 bytes=2"},
       205, 2},
      {chat + hello + tail, chat + hello + tail,
       {"KESTRUM_FRAME_UNPARSED_TAIL user=alice ip=127.0.0.1 bytes=2"}, 206, 5},
      {chat + big201 + tail, chat, {"KESTRUM_FRAME_UNPARSED_TAIL user=alice ip=127.0.0.1 bytes=2"},
       205, 2},
      {hello + chat, hello + chat, {}, 205, 2},
      {chat + hello, chat + hello, {}, 206, 5},
  };
  std::string expected;
  // Each step checks its own lines and traffic marks, while the bytes sent are collected and
  // compared once at the end, since reading the client closes the sending side.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    // Only the lines of the current step may remain, otherwise the exact comparison below would
    // also see those of earlier steps.
    s.lines_.clear();
    EXPECT_EQ(s.write(steps[i].block), SessionStep::Continue);
    // The sink receives each line with its newline, which the table leaves out, so it is added
    // before comparing.
    EXPECT_EQ(lines_starting(s.lines_, "KESTRUM_FRAME"), [&] {
      std::vector<std::string> with_newline;
      for (const std::string& line : steps[i].new_lines) {
        with_newline.push_back(line + "\n");
      }
      return with_newline;
    }());
    EXPECT_EQ(s.output_.traffic.last_sent_type, steps[i].last_type);
    EXPECT_EQ(s.output_.traffic.last_sent_payload_bytes, steps[i].last_payload_bytes);
    expected += steps[i].sent;
  }
  EXPECT_EQ(s.received(), expected);
  // The activity count covers what went out on the wire: tails that were sent are included,
  // dropped frames and dropped tails are not.
  EXPECT_EQ(count_since_start(s.output_.activity->transmitted_bytes), expected.size());
}

// Covers the conditions for packing: compression switched on, enough eligible bytes, and a result
// worth sending. When one of them does not hold, the client must get the original bytes unchanged.
TEST(SessionFrameWriter, PacksResultRunsOnlyWhenCompressionIsOnAndPays) {
  const std::string r300 = frame_of_size(201, 300);
  const std::string end202 = frame_bytes(202, "");
  // Five frames of 300 bytes and an empty 202 frame of 4 bytes make 1,504 bytes. That is above the
  // threshold of 600 used in the first case and below the 2000 of the third.
  const std::string block = r300 + r300 + r300 + r300 + r300 + end202;
  std::string noise;
  std::uint32_t x = 12345;
  // A fixed seed and wrapping 32-bit arithmetic give the same noise on each run. The two noisy
  // frames total 404 + 504 = 908 bytes, well over their threshold of 100, so it is the poor
  // compression and not the size that leaves them unpacked.
  for (int i = 0; i < 900; ++i) {
    x = x * 1103515245 + 12345;
    noise.push_back(static_cast<char>(x >> 16));
  }
  const std::string noisy =
      frame_bytes(201, noise.substr(0, 400)) + frame_bytes(201, noise.substr(400));
  struct Case {
    const char* what;
    bool compress_on;
    std::uint64_t threshold;
    std::string block;
    std::vector<std::string> inflated_runs; // empty: sent unchanged
  };
  // With a limit of 1000, three 300-byte frames make a run of 900 and a fourth would bring it to
  // 1,200, so the second container starts there and holds 300 + 300 + 4 = 604 bytes. Frames are
  // never split between containers.
  const Case cases[] = {
      {"on: two containers split at the limit",
       true,
       600,
       block,
       {r300 + r300 + r300, r300 + r300 + end202}},
      {"off: unchanged", false, 600, block, {}},
      {"on, but the eligible bytes stay below the threshold", true, 2000, block, {}},
      {"on, incompressible: unchanged", true, 100, noisy, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackSession s;
    s.output_.compress_on = c.compress_on;
    s.output_.compress_min_bytes = c.threshold;
    ASSERT_EQ(s.write(c.block), SessionStep::Continue);
    const std::string got = s.received();
    if (c.inflated_runs.empty()) {
      EXPECT_EQ(got, c.block);
      // An unpacked block leaves the type of its own last frame in the traffic marks: 202 for the
      // result block, 201 for the noisy one.
      EXPECT_EQ(s.output_.traffic.last_sent_type, c.block == block ? 202 : 201);
      continue;
    }
    // next_packed_frame advances the cursor past each container it returns, so an empty cursor
    // after the loop proves that nothing else was sent.
    std::string_view cursor = got;
    for (const std::string& run : c.inflated_runs) {
      const auto container = protocol::next_packed_frame(cursor);
      ASSERT_TRUE(container.has_value());
      EXPECT_EQ(container->message_type, 9230);
      EXPECT_EQ(inflate_all(container->payload), run);
    }
    EXPECT_TRUE(cursor.empty());
    // The traffic marks and the byte count describe what was put on the wire, so they show the
    // container type and the packed size, not the frames inside.
    EXPECT_EQ(s.output_.traffic.last_sent_type, 9230);
    EXPECT_EQ(count_since_start(s.output_.activity->transmitted_bytes), got.size());
  }
}

// A zero timeout makes both writes count as slow, yet only the first is reported;
// slow_write_reported then stays set for the session. The one-byte tail on the second write causes
// a line of its own, which the prefix filter leaves out.
TEST(SessionFrameWriter, LogsOneSlowWritePerSession) {
  LoopbackSession s;
  s.output_.login_timeout = std::chrono::nanoseconds(0);
  const std::string chat = frame_bytes(205, "hi");
  EXPECT_EQ(s.write(chat), SessionStep::Continue);
  EXPECT_EQ(s.write(chat + "x"), SessionStep::Continue);
  const auto slow = lines_starting(s.lines_, "KESTRUM_SLOW_WRITE");
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_TRUE(
      slow[0].starts_with("KESTRUM_SLOW_WRITE user=alice ip=127.0.0.1 message_type=205 waited_ms="))
      << slow[0];
  EXPECT_TRUE(s.output_.slow_write_reported);
}

// Shrinks both socket buffers so that a large block stalls until the client reads.
void make_writes_stall(tcp::socket& server, tcp::socket& client) {
  server.set_option(boost::asio::socket_base::send_buffer_size(4096));
  client.set_option(boost::asio::socket_base::receive_buffer_size(4096));
}

// A write that cannot progress must still react to shutdown, the close signal and arriving outbox
// messages. The block is 100 frames of 60,000 bytes, 6,000,000 in all, and the client never reads,
// so the write can end only through the event each case raises.
TEST(SessionFrameWriter, AStalledWriteServesItsDuties) {
  const std::string huge = frame_of_size(205, 60000);
  std::string block;
  for (int i = 0; i < 100; ++i) {
    block += huge;
  }
  struct Case {
    const char* what;
    std::function<void(LoopbackSession&)> meanwhile;
    SessionStep expected;
    std::size_t queued_after;
  };
  // Only the size of these messages matters, as they are never written; their bytes are not valid
  // frames.
  auto message_of = [](std::size_t bytes) {
    OutboxMessage message;
    message.frames.push_back(SharedBytes::copy_of(std::string(bytes, 'm')));
    return message;
  };
  const Case cases[] = {
      {"the shutdown watch turns true", [](LoopbackSession& t) { t.shutdown_->set(true); },
       close_code(SessionError::Kind::Shutdown), 0},
      {"the close signal is raised",
       [](LoopbackSession& t) { t.output_.close_signal_sender.raise(); },
       close_code(SessionError::Kind::Backpressure), 0},
      {"messages fill the local write queue past its limit",
       [&](LoopbackSession& t) {
         ASSERT_EQ(try_send_within_byte_budget(t.sender_, message_of(900)).status,
                   OutboxSendStatus::Sent);
         ASSERT_EQ(try_send_within_byte_budget(t.sender_, message_of(101)).status,
                   OutboxSendStatus::Sent);
       },
       close_code(SessionError::Kind::Backpressure), 1},
      {"a close instruction arrives",
       [](LoopbackSession& t) {
         OutboxMessage close;
         close.kind = OutboxMessage::Kind::Close;
         ASSERT_EQ(try_send_within_byte_budget(t.sender_, std::move(close)).status,
                   OutboxSendStatus::Sent);
       },
       close_code(SessionError::Kind::Shutdown), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case on a fresh connection and session output.
    LoopbackSession fresh;
    // The fixture's limit of 1000 would drop these frames as oversize, and the write would return
    // without stalling.
    fresh.output_.payload_limit = protocol::kWireMaxPayload;
    make_writes_stall(fresh.transport_->socket(), fresh.client_);
    // The timer shares the io_context that runs the write, so its handler fires while the write is
    // suspended, after 100 ms in which the socket buffers can fill.
    boost::asio::steady_timer timer(fresh.io_, std::chrono::milliseconds(100));
    timer.async_wait([&](boost::system::error_code) { c.meanwhile(fresh); });
    EXPECT_EQ(fresh.write(block), c.expected);
    EXPECT_EQ(fresh.output_.write_queue.size(), c.queued_after);
  }
}

} // namespace
} // namespace kestrum

namespace kestrum {
namespace {

// The sender sits behind a shared pointer so that the message and the session output can hold it
// in turn. The receiver can tell a value, a wait and a dropped sender apart, which lets a test see
// whether a signal was fired, kept or released.
std::pair<OutboxSignal, std::shared_ptr<OneShotReceiver<bool>>>
signal_pair(boost::asio::io_context& io) {
  auto [sender, receiver] = make_one_shot<bool>(io.get_executor());
  return {std::make_shared<OneShotSender<bool>>(std::move(sender)),
          std::make_shared<OneShotReceiver<bool>>(std::move(receiver))};
}

TEST(WriteOutboxMessage, EachKind) {
  using Kind = OutboxMessage::Kind;
  const std::string hello = frame_bytes(404, "hello");
  struct Case {
    const char* what;
    Kind kind;
    SessionStep expected;
    bool sent; // the frame reached the client
  };
  // All four messages carry the same frame, so the sent column shows which kinds write their
  // frames at all: Failed and Close end the session without doing so, while FinalNotice writes
  // first and then ends it.
  const Case cases[] = {
      {"failed marker", Kind::Failed, close_code(SessionError::Kind::Io), false},
      {"close", Kind::Close, close_code(SessionError::Kind::Shutdown), false},
      {"frames", Kind::Frames, SessionStep::Continue, true},
      {"final notice", Kind::FinalNotice, close_code(SessionError::Kind::Shutdown), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackSession s;
    OutboxMessage message;
    message.kind = c.kind;
    message.frames.push_back(SharedBytes::copy_of(hello));
    EXPECT_EQ(s.write_message(std::move(message)), c.expected);
    EXPECT_FALSE(s.close_signal_->is_raised());
    EXPECT_EQ(s.received(), c.sent ? hello : "");
  }
}

TEST(WriteOutboxMessage, AProbesSignalIsKeptForTheDriver) {
  LoopbackSession s;
  const std::string probe = frame_bytes(751, "server");
  auto [liveness, liveness_rx] = signal_pair(s.io_);
  OutboxMessage probe_message;
  probe_message.kind = OutboxMessage::Kind::LivenessProbe;
  probe_message.set_signal(liveness);
  probe_message.frames.push_back(SharedBytes::copy_of(probe));
  EXPECT_EQ(s.write_message(std::move(probe_message)), SessionStep::Continue);
  // The writer does not fire it: the client's answer does.
  ASSERT_EQ(s.output_.pending_probes.size(), 1u);
  // Compares the shared pointers, so it is the very signal from the message that was kept, not
  // another one like it.
  EXPECT_EQ(s.output_.pending_probes[0], liveness);
  EXPECT_EQ(s.received(), probe);
}

// A connection check is answered at once while the client is connected. Once the client
// has closed its end, by an orderly close with bytes still unread ahead of it or by a
// reset, it goes unanswered and is kept for the session's end, which drops it.
TEST(WriteOutboxMessage, AConnectionCheckIsAnsweredOnlyWhileTheClientIsConnected) {
  struct Case {
    const char* what;
    std::function<void(tcp::socket& client)> client_does;
    bool answered;
  };
  const Case cases[] = {
      {"connected", [](tcp::socket&) {}, true},
      {"connected, input waiting",
       [](tcp::socket& client) { boost::asio::write(client, boost::asio::buffer(frame_bytes(205, "x"))); },
       true},
      {"closed after input",
       [](tcp::socket& client) {
         boost::asio::write(client, boost::asio::buffer(frame_bytes(205, "x")));
         client.shutdown(tcp::socket::shutdown_send);
       },
       false},
      {"reset",
       [](tcp::socket& client) {
         // Lingering with a zero timeout makes close send a reset in place of an orderly end of
         // stream.
         client.set_option(boost::asio::socket_base::linger(true, 0));
         client.close();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackSession s;
    c.client_does(s.client_);
    auto [check, check_rx] = signal_pair(s.io_);
    OutboxMessage message;
    message.kind = OutboxMessage::Kind::ConnectionCheck;
    message.set_signal(check);
    // Gives up the test's own reference. Otherwise the sender would outlive the watcher list, and
    // the last check could not see it dropped.
    check.reset();
    EXPECT_EQ(s.write_message(std::move(message)), SessionStep::Continue);
    std::optional<bool> answer;
    // An unanswered check must read as Pending, not Dropped: the sender is still held in
    // departure_watchers, so the asker goes on waiting.
    EXPECT_EQ(check_rx->try_take(answer),
              c.answered ? OneShotState::Value : OneShotState::Pending);
    EXPECT_EQ(answer, c.answered ? std::optional<bool>(true) : std::nullopt);
    EXPECT_EQ(s.output_.departure_watchers.size(), c.answered ? 0u : 1u);
    // The session's end drops what it kept: the asker learns the session has gone.
    s.output_.departure_watchers.clear();
    // Holds for both outcomes: an answered check has already given up its value and its sender is
    // gone, and an unanswered one loses its last sender when the list is cleared.
    EXPECT_EQ(check_rx->try_take(answer), OneShotState::Dropped);
  }
}

TEST(DrainLocalOutbox, StopsAtTheFirstFailureAndKeepsTheRest) {
  LoopbackSession s;
  s.output_.write_queue = LocalWriteQueue(1 << 20);
  auto frames_of = [](OutboxMessage::Kind kind, std::string bytes) {
    OutboxMessage message;
    message.kind = kind;
    message.frames.push_back(SharedBytes::copy_of(bytes));
    return message;
  };
  const std::string first = frame_bytes(205, "first");
  const std::string third = frame_bytes(205, "third");
  ASSERT_EQ(s.output_.write_queue.queue(frames_of(OutboxMessage::Kind::Frames, first)),
            SessionStep::Continue);
  // The failed message carries 100 bytes that must never reach the client, yet they count in the
  // queue's total: 9 + 100 + 9 = 118.
  ASSERT_EQ(
      s.output_.write_queue.queue(frames_of(OutboxMessage::Kind::Failed, std::string(100, 'f'))),
      SessionStep::Continue);
  ASSERT_EQ(s.output_.write_queue.queue(frames_of(OutboxMessage::Kind::Frames, third)),
            SessionStep::Continue);
  ASSERT_EQ(s.output_.write_queue.queued_bytes(), first.size() + 100 + third.size());

  EXPECT_EQ(testing::run_coro(s.io_, [&] { return drain_local_outbox(s.output_); }),
            close_code(SessionError::Kind::Io));
  // The failing message itself has left the queue and its bytes are no longer counted; only the
  // third message stays, with its 9 bytes.
  EXPECT_EQ(s.output_.write_queue.size(), 1u);
  EXPECT_EQ(s.output_.write_queue.queued_bytes(), third.size());
  EXPECT_EQ(s.received(), first);

  // The same two frames without the failure between them show the queue drained to empty and its
  // byte count back at zero.
  LoopbackSession t;
  t.output_.write_queue = LocalWriteQueue(1 << 20);
  ASSERT_EQ(t.output_.write_queue.queue(frames_of(OutboxMessage::Kind::Frames, first)),
            SessionStep::Continue);
  ASSERT_EQ(t.output_.write_queue.queue(frames_of(OutboxMessage::Kind::Frames, third)),
            SessionStep::Continue);
  EXPECT_EQ(testing::run_coro(t.io_, [&] { return drain_local_outbox(t.output_); }),
            SessionStep::Continue);
  EXPECT_TRUE(t.output_.write_queue.empty());
  EXPECT_EQ(t.output_.write_queue.queued_bytes(), 0u);
  EXPECT_EQ(t.received(), first + third);
}

// The kind is left at its default, which the session treats as plain frames; callers that need
// another kind set it afterwards.
OutboxMessage plain_message(std::string bytes) {
  OutboxMessage message;
  message.frames.push_back(SharedBytes::freeze(std::move(bytes)));
  return message;
}

void send_plain(const BudgetedSender& sender, std::string bytes) {
  // A failed assertion here returns from this helper only, so the calling test records the failure
  // but carries on.
  ASSERT_EQ(try_send_within_byte_budget(sender, plain_message(std::move(bytes))).status,
            OutboxSendStatus::Sent);
}

// What waited before a frame is set apart, not written; a frame the session writes next
// goes behind it, and what arrived after stays behind that frame.
TEST(SetApartWaiting, AWriteGoesBehindWhatWaitedBeforeTheFrame) {
  LoopbackSession s;
  send_plain(s.sender_, frame_bytes(403, "echo 1"));
  send_plain(s.sender_, frame_bytes(403, "echo 2"));
  EXPECT_FALSE(set_apart_waiting(s.output_).has_value());
  // set_apart counts messages, and it adds up over calls: two here, then three after the second
  // call.
  EXPECT_EQ(s.output_.set_apart, 2u);
  send_plain(s.sender_, frame_bytes(403, "later"));
  // The next frame of the burst sets apart what its predecessor left, behind the rest.
  EXPECT_FALSE(set_apart_waiting(s.output_).has_value());
  EXPECT_EQ(s.output_.set_apart, 3u);
  send_plain(s.sender_, frame_bytes(403, "during the reply"));

  EXPECT_EQ(s.write(frame_bytes(404, "reply")), SessionStep::Continue);
  EXPECT_EQ(s.output_.set_apart, 0u);
  // The reply's write took what arrived meanwhile into the queue, behind itself.
  EXPECT_EQ(s.output_.write_queue.size(), 1u);
  // With nothing set apart any more this writes nothing. The message that arrived during the reply
  // stays queued until the drain below.
  EXPECT_EQ(testing::run_coro(s.io_, [&] { return write_set_apart(s.output_); }), SessionStep::Continue);
  EXPECT_EQ(s.output_.write_queue.size(), 1u);
  EXPECT_EQ(testing::run_coro(s.io_, [&] { return drain_local_outbox(s.output_); }),
            SessionStep::Continue);
  EXPECT_EQ(s.received(), frame_bytes(403, "echo 1") + frame_bytes(403, "echo 2") + frame_bytes(403, "later") +
                              frame_bytes(404, "reply") + frame_bytes(403, "during the reply"));
}

// Only plain frames are set apart, within half the local queue's limit: the first message
// that is not is handed back, and written behind what was set apart and ahead of the rest.
TEST(SetApartWaiting, HandsBackWhatMustBeWrittenNow) {
  struct Case {
    const char* name;
    OutboxMessage::Kind kind;
    std::size_t bytes; // of the message that follows the one set apart
    bool handed_back;
  };
  // Half of the queue limit of 1000 is 500. The first message takes 100 bytes, so another 100
  // fits, while 480 would make 580 and is handed back. The notice and the probe are only 20 bytes,
  // so their kind alone decides.
  const std::vector<Case> cases{
      {"a plain frame within half the limit", OutboxMessage::Kind::Frames, 100, false},
      {"a plain frame past half the limit", OutboxMessage::Kind::Frames, 480, true},
      {"a final notice", OutboxMessage::Kind::FinalNotice, 20, true},
      {"a liveness probe", OutboxMessage::Kind::LivenessProbe, 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackSession s;
    const std::string first = frame_of_size(403, 100);
    const std::string second = frame_of_size(403, c.bytes);
    const std::string third = frame_bytes(403, "third");
    send_plain(s.sender_, first);
    OutboxMessage next = plain_message(second);
    next.kind = c.kind;
    ASSERT_EQ(try_send_within_byte_budget(s.sender_, std::move(next)).status, OutboxSendStatus::Sent);
    send_plain(s.sender_, third);

    std::optional<OutboxMessage> handed_back = set_apart_waiting(s.output_);
    ASSERT_EQ(handed_back.has_value(), c.handed_back);
    // With all three set apart, draining the local queue is enough to send them in their original
    // order.
    if (!handed_back) {
      EXPECT_EQ(s.output_.set_apart, 3u);
      EXPECT_EQ(testing::run_coro(s.io_, [&] { return drain_local_outbox(s.output_); }),
                SessionStep::Continue);
      EXPECT_EQ(s.received(), first + second + third);
      continue;
    }
    EXPECT_EQ(s.output_.set_apart, 1u);
    EXPECT_EQ(handed_back->kind, c.kind);
    const SessionStep written = testing::run_coro(
        s.io_, [&] { return write_waiting_after(s.output_, std::move(*handed_back)); });
    // A final notice ends the session once written, so the third message is not sent. After the
    // other kinds the writing goes on to what still waits in the outbox.
    const bool ends = c.kind == OutboxMessage::Kind::FinalNotice;
    EXPECT_EQ(written, ends ? close_code(SessionError::Kind::Shutdown) : SessionStep::Continue);
    EXPECT_EQ(s.output_.set_apart, 0u);
    EXPECT_EQ(s.received(), ends ? first + second : first + second + third);
  }
}

// A run source over `behind`, taking as the outbox does.
OutboxRunSource run_source_of(std::deque<OutboxMessage>& behind) {
  return [&behind](std::span<OutboxMessage> into, OutboxRunTake& run) -> std::size_t {
    std::size_t taken = 0;
    // The run is asked before each take and told after it, so the message that ends a run is
    // itself taken, and the one behind it is not touched. took reads the message from its place in
    // into, so the move has to come first.
    while (taken < into.size() && run.wants_more() && !behind.empty()) {
      into[taken] = std::move(behind.front());
      behind.pop_front();
      run.took(into[taken]);
      ++taken;
    }
    return taken;
  };
}

TEST(WriteOutboxRun, PlainFramesGoOutInOrderAndAnotherKindEndsTheRun) {
  LoopbackSession s;
  s.output_.payload_limit = 20;
  auto plain = [](std::vector<std::string> frames) {
    OutboxMessage message;
    for (std::string& frame : frames) {
      message.frames.push_back(SharedBytes::freeze(std::move(frame)));
    }
    return message;
  };
  auto [probe, probe_rx] = signal_pair(s.io_);
  OutboxMessage done;
  done.kind = OutboxMessage::Kind::LivenessProbe;
  done.set_signal(probe);
  // One byte over the payload limit of 20 set above.
  const std::string oversize = frame_bytes(403, std::string(21, 'o'));
  std::deque<OutboxMessage> behind;
  behind.push_back(plain({frame_bytes(403, "b"), oversize, frame_bytes(403, "c")}));
  // A plain message without frames adds nothing to the block and must not end the run; the frame
  // behind it is still expected at the client.
  behind.push_back(plain({}));
  behind.push_back(plain({frame_bytes(403, "d")}));
  behind.push_back(std::move(done));
  behind.push_back(plain({frame_bytes(403, "after the signal")}));
  const OutboxRunSource take_next = run_source_of(behind);

  EXPECT_EQ(testing::run_coro(s.io_,
                              [&] {
                                return write_outbox_run(s.output_, plain({frame_bytes(403, "a")}),
                                                        take_next);
                              }),
            SessionStep::Continue);
  // The oversize frame is dropped from the run as from a block of its own; the probe, a
  // message of another kind, ends the run and is kept for the driver after the frames
  // before it went out; what follows it stays where it was.
  ASSERT_EQ(s.output_.pending_probes.size(), 1u);
  EXPECT_EQ(s.output_.pending_probes[0], probe);
  ASSERT_EQ(behind.size(), 1u);
  EXPECT_EQ(s.received(), frame_bytes(403, "a") + frame_bytes(403, "b") +
                              frame_bytes(403, "c") + frame_bytes(403, "d"));
  EXPECT_EQ(lines_starting(s.lines_, "KESTRUM_FRAME_OVERSIZE_DROPPED").size(), 1u);
}

// A long run is taken in several steps and ends with the message that brings its block
// to 64 KiB; the messages behind that one stay for the next run.
TEST(WriteOutboxRun, ALongRunEndsAtItsByteLimitWithItsFramesInOrder) {
  LoopbackSession s;
  auto numbered = [](std::size_t i) {
    std::string payload = std::to_string(i);
    // The leading number makes each frame distinct, so a swap or a loss would show. The payload is
    // exactly the fixture's limit of 1000, so none of the frames is dropped as oversize.
    payload.resize(1000, '.');
    return frame_bytes(403, payload);
  };
  std::deque<OutboxMessage> behind;
  for (std::size_t i = 1; i < 100; ++i) {
    OutboxMessage message;
    message.frames.push_back(SharedBytes::freeze(numbered(i)));
    behind.push_back(std::move(message));
  }
  OutboxMessage first;
  first.frames.push_back(SharedBytes::freeze(numbered(0)));
  const OutboxRunSource take_next = run_source_of(behind);

  EXPECT_EQ(testing::run_coro(s.io_,
                              [&] { return write_outbox_run(s.output_, std::move(first), take_next); }),
            SessionStep::Continue);
  // 66 frames of 1,004 bytes are the first to reach 65,536.
  std::string expected;
  for (std::size_t i = 0; i < 66; ++i) {
    expected += numbered(i);
  }
  EXPECT_EQ(s.received(), expected);
  // The run took its first message and 65 of the 99 behind it, which leaves 34, starting with
  // number 66.
  ASSERT_EQ(behind.size(), 100u - 66);
  EXPECT_EQ(behind.front().frames[0].view(), numbered(66));
}

TEST(WriteFrameList, EncodesUnderTheSessionLimit) {
  LoopbackSession s;
  // This is a separate setting from payload_limit, which stays at 1000 here. The second payload
  // has 20 bytes, so encoding fails there: the frame before it is still delivered, the one after
  // it is not.
  s.output_.max_payload = 10;
  const std::vector<protocol::Frame> frames = {
      {205, SharedBytes::copy_of("short")},
      {205, SharedBytes::copy_of("far too long for ten")},
      {205, SharedBytes::copy_of("never")},
  };
  EXPECT_EQ(testing::run_coro(s.io_, [&] { return write_frame_list(s.output_, frames); }),
            close_code(SessionError::rejected(ProtocolRejection::Framing)));
  EXPECT_EQ(s.received(), frame_bytes(205, "short"));
}

TEST(SessionFrameWriter, AResetPeerEndsTheSessionAsPeerClosed) {
  LoopbackSession s;
  // At the fixture's limit of 1000 each frame would be dropped as oversize, no write would touch
  // the socket, and the reset would go unnoticed.
  s.output_.payload_limit = protocol::kWireMaxPayload;
  s.client_.set_option(boost::asio::socket_base::linger(true, 0));
  s.client_.close(); // sends a reset
  const std::string block = frame_of_size(205, 60000);
  SessionStep step = SessionStep::Continue;
  // A write may still be accepted before the reset has been seen, so the block is repeated until a
  // step other than Continue comes back, at most 50 times.
  for (int i = 0; i < 50 && step == SessionStep::Continue; ++i) {
    step = s.write(block);
  }
  EXPECT_EQ(step, close_code(SessionError::Kind::PeerClosed));
}

} // namespace
} // namespace kestrum
