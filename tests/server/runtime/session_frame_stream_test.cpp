#include "runtime/session_frame_stream.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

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

} // namespace
} // namespace kestrum
