#include "runtime/session_frame_stream.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/wake_bell.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

using protocol::SharedBytes;

// Reads the stream to its end in one task, so a producer waiting for room is served
// while the io_context runs.
boost::asio::awaitable<std::vector<std::string>> read_to_end(FrameStreamReceiver& receiver) {
  std::vector<std::string> got;
  for (;;) {
    std::optional<SharedBytes> frame = co_await receiver.next();
    if (!frame) {
      co_return got;
    }
    got.emplace_back(frame->view());
  }
}

std::vector<std::string> drain(boost::asio::io_context& io, FrameStreamReceiver& receiver) {
  return testing::run_coro(io, [&] { return read_to_end(receiver); });
}

boost::asio::awaitable<void> produce(FrameStreamSender sender, std::vector<std::string> frames) {
  for (std::string& frame : frames) {
    EXPECT_TRUE(co_await sender.send(SharedBytes::freeze(std::move(frame))));
  }
  co_await sender.end();
}

TEST(FrameStream, ABoundedStreamDeliversEveryFrameBeforeItsEnd) {
  boost::asio::io_context io;
  FrameStream stream = FrameStream::create(io.get_executor(), 2);
  boost::asio::co_spawn(io, produce(std::move(stream.sender), {"a", "b", "c", "d", "e"}),
                        boost::asio::detached);
  EXPECT_EQ(drain(io, stream.receiver), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Once ended it stays ended.
  EXPECT_EQ(drain(io, stream.receiver), std::vector<std::string>{});
}

TEST(FrameStream, FinishedEmptyAndAbandonedStreams) {
  boost::asio::io_context io;
  FrameStreamReceiver ready =
      FrameStream::finished(io.get_executor(), {SharedBytes::copy_of("x"), SharedBytes::copy_of("y")});
  EXPECT_EQ(drain(io, ready), (std::vector<std::string>{"x", "y"}));
  FrameStreamReceiver empty;
  EXPECT_EQ(drain(io, empty), std::vector<std::string>{});

  // A sender dropped without end() still ends the stream after what it sent.
  FrameStream dropped = FrameStream::create(io.get_executor(), 4);
  EXPECT_TRUE(testing::run_coro(io, [&] { return dropped.sender.send(SharedBytes::copy_of("z")); }));
  { FrameStreamSender gone = std::move(dropped.sender); }
  EXPECT_EQ(drain(io, dropped.receiver), std::vector<std::string>{"z"});

  // A receiver that went away refuses further frames.
  FrameStream orphan = FrameStream::create(io.get_executor(), 4);
  { FrameStreamReceiver gone = std::move(orphan.receiver); }
  EXPECT_FALSE(testing::run_coro(io, [&] { return orphan.sender.send(SharedBytes::copy_of("w")); }));
}

// A receiver looked at without waiting: each frame and the end ring its bell, and the
// look says frame, nothing yet, or the end; a full stream whose sender goes away ends at
// once.
TEST(FrameStream, ALookWithoutWaitingIsRungForEachFrameAndTheEnd) {
  boost::asio::io_context io;
  auto bell = std::make_shared<WakeBell>(io.get_executor());
  FrameStream stream = FrameStream::create(io.get_executor(), 4);
  stream.receiver.attach(bell);
  EXPECT_EQ(stream.receiver.try_next().kind, FrameStreamLook::Kind::Pending);
  EXPECT_FALSE(bell->take_pending());
  EXPECT_TRUE(testing::run_coro(io, [&] { return stream.sender.send(SharedBytes::copy_of("a")); }));
  EXPECT_TRUE(bell->take_pending());
  FrameStreamLook look = stream.receiver.try_next();
  ASSERT_EQ(look.kind, FrameStreamLook::Kind::Frame);
  EXPECT_EQ(look.frame.view(), "a");
  EXPECT_EQ(stream.receiver.try_next().kind, FrameStreamLook::Kind::Pending);
  testing::run_coro(io, [&]() -> boost::asio::awaitable<bool> {
    co_await stream.sender.end();
    co_return true;
  });
  EXPECT_TRUE(bell->take_pending());
  EXPECT_EQ(stream.receiver.try_next().kind, FrameStreamLook::Kind::Ended);
  EXPECT_EQ(stream.receiver.try_next().kind, FrameStreamLook::Kind::Ended);

  FrameStream full = FrameStream::create(io.get_executor(), 1);
  full.receiver.attach(bell);
  EXPECT_TRUE(testing::run_coro(io, [&] { return full.sender.send(SharedBytes::copy_of("b")); }));
  (void)bell->take_pending();
  { FrameStreamSender gone = std::move(full.sender); }
  EXPECT_TRUE(bell->take_pending());
  EXPECT_EQ(full.receiver.try_next().kind, FrameStreamLook::Kind::Ended);
}

} // namespace
} // namespace kestrum
