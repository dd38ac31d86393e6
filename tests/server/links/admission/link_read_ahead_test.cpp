#include "links/admission/link_read_ahead.hpp"

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async/wake_bell.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace {

namespace asio = boost::asio;
using ReadResult = std::pair<boost::system::error_code, std::size_t>;

// A peer whose bytes the test hands in chunk by chunk; a read waits for the next chunk
// (or the close) and notes when it was cancelled instead.
class ScriptedPeer final : public LinkStream {
public:
  explicit ScriptedPeer(asio::io_context& io) : bell_(io.get_executor()) {}

  void send(std::string chunk) {
    chunks_.push_back(std::move(chunk));
    bell_.ring();
  }
  void close() {
    closed_ = true;
    bell_.ring();
  }

  asio::awaitable<ReadResult> read_some(std::span<char> into) override {
    ++reads_started;
    for (;;) {
      if (!chunks_.empty()) {
        std::string& front = chunks_.front();
        const std::size_t n = std::min(front.size(), into.size());
        std::memcpy(into.data(), front.data(), n);
        front.erase(0, n);
        if (front.empty()) {
          chunks_.pop_front();
        }
        ++reads_served;
        co_return ReadResult{{}, n};
      }
      if (closed_) {
        ++reads_served;
        co_return ReadResult{asio::error::eof, 0};
      }
      auto waiting = bell_.wait_code();
      if (co_await std::move(waiting)) {
        cancelled = true;
        co_return ReadResult{asio::error::operation_aborted, 0};
      }
    }
  }
  asio::awaitable<ReadResult> write_some(std::span<const char> bytes) override {
    co_return ReadResult{{}, bytes.size()};
  }
  asio::awaitable<boost::system::error_code> flush() override { co_return boost::system::error_code{}; }

  int reads_started = 0;
  int reads_served = 0;
  bool cancelled = false;

private:
  WakeBell bell_;
  std::deque<std::string> chunks_;
  bool closed_ = false;
};

// Lets the other tasks of the test's loop run until `done` holds (a bounded number of
// turns, so a fault fails the test instead of hanging it).
template <class Done> asio::awaitable<bool> turns_until(Done done) {
  const auto executor = co_await asio::this_coro::executor;
  for (int turn = 0; turn < 1000 && !done(); ++turn) {
    co_await asio::post(executor, asio::use_awaitable);
  }
  co_return done();
}

// Everything `stream` yields until it ends, which must be the peer's end.
asio::awaitable<void> expect_rest_to_end(LinkStream& stream, std::string expected) {
  std::string all;
  std::array<char, 3> small{}; // smaller than a chunk: held bytes are handed out in parts
  for (;;) {
    auto reading = stream.read_some(std::span<char>(small));
    const auto [error, n] = co_await std::move(reading);
    all.append(small.data(), n);
    if (error) {
      EXPECT_EQ(all, expected);
      EXPECT_EQ(error, asio::error::eof);
      co_return;
    }
  }
}

// A sync that ends once `reads` reads of `seen` are out, answering whether they were.
asio::awaitable<bool> sync_until_reads_started(std::shared_ptr<ScriptedPeer> seen, int reads) {
  auto out = [&] { return seen->reads_started == reads; };
  auto waiting = turns_until(out);
  co_return co_await std::move(waiting);
}

// A sync that goes on long after two reads of `seen` were served, during which no
// third read may start (`why` says what holds it back); it answers `synced`.
asio::awaitable<bool> sync_lingering_after_two_reads(std::shared_ptr<ScriptedPeer> seen,
                                                     bool synced, std::string why) {
  auto two_served = [&] { return seen->reads_served == 2; };
  auto served = turns_until(two_served);
  (void)co_await std::move(served);
  auto never = [] { return false; };
  auto lingering = turns_until(never);
  (void)co_await std::move(lingering);
  EXPECT_EQ(seen->reads_started, 2) << why;
  co_return synced;
}

class LinkReadAheadTest : public ::testing::Test {
protected:
  asio::io_context io;
  std::shared_ptr<ScriptedPeer> peer = std::make_shared<ScriptedPeer>(io);
};

TEST_F(LinkReadAheadTest, WhatArrivedDuringTheSyncComesFirstAndTheReadStillOutIsKept) {
  run_coro(io, [&]() -> asio::awaitable<void> {
    peer->send("ab");
    peer->send("cd");
    // Both chunks read, and a third read waiting when the sync ends.
    auto syncing = sync_until_reads_started(peer, 3);
    auto running = run_sync_with_read_ahead(peer, std::move(syncing), 1024);
    LinkSyncReadAhead ahead = co_await std::move(running);
    EXPECT_TRUE(ahead.synced);
    peer->send("ef"); // taken by the read that was out
    peer->send("gh"); // read through from the peer
    peer->close();
    auto rest = expect_rest_to_end(*ahead.reader, "abcdefgh");
    co_await std::move(rest);
    EXPECT_FALSE(peer->cancelled);
  });
}

TEST_F(LinkReadAheadTest, ReadingStopsOnceTheLimitIsHeldAndTheSyncResultIsKept) {
  run_coro(io, [&]() -> asio::awaitable<void> {
    for (const char* chunk : {"1234", "5678", "9abc"}) {
      peer->send(chunk);
    }
    // The limit (5) is passed: however long the sync takes, the third chunk stays with
    // the peer.
    auto syncing = sync_lingering_after_two_reads(peer, false, "the limit is held");
    auto running = run_sync_with_read_ahead(peer, std::move(syncing), 5);
    LinkSyncReadAhead ahead = co_await std::move(running);
    EXPECT_FALSE(ahead.synced);
    peer->close();
    auto rest = expect_rest_to_end(*ahead.reader, "123456789abc");
    co_await std::move(rest);
  });
}

TEST_F(LinkReadAheadTest, TheEndOfThePeersStreamDoesNotEndTheSync) {
  run_coro(io, [&]() -> asio::awaitable<void> {
    peer->send("xy");
    peer->close();
    auto syncing = sync_lingering_after_two_reads(peer, true, "no read after the end");
    auto running = run_sync_with_read_ahead(peer, std::move(syncing), 1024);
    LinkSyncReadAhead ahead = co_await std::move(running);
    EXPECT_TRUE(ahead.synced);
    auto rest = expect_rest_to_end(*ahead.reader, "xy");
    co_await std::move(rest);
  });
}

TEST_F(LinkReadAheadTest, DroppingTheStreamCancelsTheReadStillOut) {
  run_coro(io, [&]() -> asio::awaitable<void> {
    auto syncing = sync_until_reads_started(peer, 1);
    auto running = run_sync_with_read_ahead(peer, std::move(syncing), 1024);
    LinkSyncReadAhead ahead = co_await std::move(running);
    ahead.reader.reset(); // the link ended before its receive side read anything
    auto was_cancelled = [&] { return peer->cancelled; };
    auto waiting = turns_until(was_cancelled);
    EXPECT_TRUE(co_await std::move(waiting));
  });
  // Nothing holds the peer's stream any more.
  EXPECT_EQ(peer.use_count(), 1);
}

} // namespace
} // namespace kestrum::testing
