// The guild connection loop on a test clock, with its real reader and writer over a
// loopback pair and a scripted peer on the far end: pings after 60 s without a write,
// a peer's pongs keeping it alive, a stall told once each way, silence closing it after
// 180 s, a close request, shutdown, and a broken connection.

#include "guild/guild_connection_loop.hpp"

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "async/task_handle.hpp"
#include "guild/guild_handshake.hpp"
#include "server/guild/guild_test_support.hpp"
#include "server/support/loopback_socket_pair.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct GuildLoopRig {
  asio::io_context io;
  std::shared_ptr<testing::GuildTestClock> clock = std::make_shared<testing::GuildTestClock>();
  testing::LoopbackSocketPair sockets = testing::loopback_socket_pair(io);
  std::shared_ptr<tcp::socket> near = std::make_shared<tcp::socket>(std::move(sockets.near));
  std::shared_ptr<WatchValue<bool>> shutdown = std::make_shared<WatchValue<bool>>(false);
  std::shared_ptr<PeerCloseSignal> close_signal = std::make_shared<PeerCloseSignal>(std::nullopt);
  std::optional<GuildFailure> ended;
  int frames_handled = 0;
  std::vector<std::pair<PeerAnswerChange, std::chrono::steady_clock::duration>> answers_told;

  // Starts the writer, the reader and the loop; the loop's end lands in `ended`.
  void start() {
    std::optional<GuildPeerSender> sender = GuildPeerSender::create();
    auto inbox = std::make_shared<GuildPeerInbox>();
    auto last_write = std::make_shared<std::atomic<std::uint64_t>>(0);
    (void)spawn_task(io.get_executor(), "writer",
                     run_guild_peer_writer(near, sender->queue(), clock, clock->now(), last_write));
    (void)spawn_task(io.get_executor(), "reader", run_guild_peer_reader(near, inbox));
    GuildConnection connection{*sender, inbox, close_signal, shutdown, clock, clock->now(), last_write,
                               [this](protocol::Frame) -> asio::awaitable<std::optional<GuildFailure>> {
                                 return count_frame(&frames_handled);
                               }};
    connection.on_answers = [this](PeerAnswerChange change, std::chrono::steady_clock::duration length) {
      answers_told.emplace_back(change, length);
    };
    auto keep = [](GuildConnection c, std::optional<GuildFailure>* out) -> asio::awaitable<void> {
      out->emplace(co_await run_guild_connection_loop(std::move(c)));
    };
    (void)spawn_task(io.get_executor(), "loop", keep(std::move(connection), &ended));
    settle();
  }
  static asio::awaitable<std::optional<GuildFailure>> count_frame(int* count) {
    ++*count;
    co_return std::nullopt;
  }
  // What the far end has received so far (type and payload of each whole frame).
  std::vector<std::pair<std::uint16_t, std::string>> received() {
    std::vector<std::pair<std::uint16_t, std::string>> out;
    settle();
    sockets.far.non_blocking(true);
    for (;;) {
      std::array<char, 4096> chunk{};
      boost::system::error_code error;
      const std::size_t n = sockets.far.read_some(asio::buffer(chunk), error);
      if (error || n == 0) {
        break;
      }
      pending_.append(chunk.data(), n);
    }
    while (pending_.size() >= 4) {
      const std::size_t length = static_cast<unsigned char>(pending_[0]) | (static_cast<unsigned char>(pending_[1]) << 8);
      if (pending_.size() < 4 + length) {
        break;
      }
      out.emplace_back(static_cast<std::uint16_t>(static_cast<unsigned char>(pending_[2]) |
                                                  (static_cast<unsigned char>(pending_[3]) << 8)),
                       pending_.substr(4, length));
      pending_.erase(0, 4 + length);
    }
    return out;
  }
  void peer_sends(std::uint16_t type, const std::string& payload) {
    const std::string bytes = testing::frame_bytes(type, payload);
    asio::write(sockets.far, asio::buffer(bytes));
    settle();
  }
  void pass(std::chrono::seconds time) {
    clock->advance(time);
    settle();
  }
  // Lets every task run until nothing is left to do for now (real time: a few ms).
  void settle() {
    io.restart();
    io.run_for(20ms);
  }

private:
  std::string pending_;
};

TEST(GuildConnectionLoop, PingsAfterSilenceOnItsSideAndClosesAPeerThatSaysNothing) {
  GuildLoopRig t;
  t.start();
  t.pass(59s);
  EXPECT_TRUE(t.received().empty());
  t.pass(1s);
  const auto pings = t.received();
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0], (std::pair<std::uint16_t, std::string>{9004, std::to_string(t.clock->unix_seconds())}));
  // The peer's pongs count as frames: it stays while it answers.
  t.peer_sends(9005, pings[0].second);
  t.pass(60s);
  t.peer_sends(9005, "x");
  t.pass(60s);
  t.peer_sends(9005, "y");
  EXPECT_EQ(t.frames_handled, 3);
  EXPECT_FALSE(t.ended);
  (void)t.received();

  // Then silence: pings go out, and 180 s after its last frame it is closed with 8.
  t.pass(60s);
  t.pass(60s);
  t.pass(60s);
  ASSERT_TRUE(t.ended);
  EXPECT_EQ(t.ended->detail, "keepalive-timeout");
  EXPECT_EQ(t.ended->reason, 8);
  EXPECT_EQ(t.ended->by, GuildFailureBy::Local);
  const auto last = t.received();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back(), (std::pair<std::uint16_t, std::string>{9006, "8"}));
}

// A peer that leaves its ping unanswered for 30 s is stalled, told once; its next frame
// ends the stall, told once too; the session goes on.
TEST(GuildConnectionLoop, TellsOnceWhenAPeerStopsAnsweringAndWhenItAnswersAgain) {
  using Told = std::vector<std::pair<PeerAnswerChange, std::chrono::steady_clock::duration>>;
  GuildLoopRig t;
  t.start();
  t.pass(60s); // the ping goes out
  t.pass(29s);
  EXPECT_TRUE(t.answers_told.empty());
  t.pass(1s);
  EXPECT_EQ(t.answers_told, (Told{{PeerAnswerChange::Stalled, 90s}}));
  t.pass(30s);
  EXPECT_EQ(t.answers_told.size(), 1u) << "told once";
  t.pass(10s);
  t.peer_sends(9005, "late");
  EXPECT_EQ(t.answers_told, (Told{{PeerAnswerChange::Stalled, 90s}, {PeerAnswerChange::Answering, 40s}}));
  EXPECT_FALSE(t.ended);
  t.pass(60s); // quiet again: the next ping, unanswered
  t.pass(30s);
  ASSERT_EQ(t.answers_told.size(), 3u);
  EXPECT_EQ(t.answers_told.back().first, PeerAnswerChange::Stalled);
}

TEST(GuildConnectionLoop, EndsOnACloseRequestShutdownOrABrokenConnection) {
  struct Case {
    const char* name;
    void (*act)(GuildLoopRig&);
    std::uint8_t reason;
    GuildFailureBy by;
    std::string detail;
    std::optional<std::string> close;
    bool before_start = false; // acts before the loop subscribes
  };
  const std::vector<Case> cases = {
      {"close request",
       [](GuildLoopRig& t) {
         t.close_signal->set(PeerCloseRequest{protocol::GuildCloseReason::named(protocol::GuildCloseKind::NotRegistered),
                                              "peer-removed"});
       },
       4, GuildFailureBy::Local, "peer-removed", "4"},
      // A session closed as the duplicate as soon as it registered, before its loop ran.
      {"close request before the loop",
       [](GuildLoopRig& t) {
         t.close_signal->set(PeerCloseRequest{
             protocol::GuildCloseReason::named(protocol::GuildCloseKind::DuplicateConnection), "duplicate"});
       },
       6, GuildFailureBy::Local, "duplicate", "6", true},
      {"close signal gone", [](GuildLoopRig& t) { t.close_signal.reset(); }, 1, GuildFailureBy::Local, "closed", "1"},
      {"shutdown", [](GuildLoopRig& t) { t.shutdown->set(true); }, 1, GuildFailureBy::Local, "shutdown", "1"},
      {"broken connection", [](GuildLoopRig& t) { t.sockets.far.close(); }, 8, GuildFailureBy::Network,
       "connection-lost", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuildLoopRig t;
    if (c.before_start) {
      c.act(t);
    }
    t.start();
    if (!c.before_start) {
      c.act(t);
    }
    t.settle();
    ASSERT_TRUE(t.ended);
    EXPECT_EQ(t.ended->reason, c.reason);
    EXPECT_EQ(t.ended->by, c.by);
    EXPECT_EQ(t.ended->detail, c.detail);
    if (c.close) {
      const auto frames = t.received();
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.back(), (std::pair<std::uint16_t, std::string>{9006, *c.close}));
    }
  }
}

} // namespace
} // namespace kestrum
