// The initial sync's frame sender over a stream that records what it is given: the byte
// budget, the bundle limits, shutdown and the deadline.

#include "links/initial_sync/sync_frame_sender.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "links/frames/compressed_bundle.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace sync_frame_sender_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Keeps every write, one entry per write_frame_within.
class RecordingStream final : public LinkStream {
public:
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<char>) override {
    co_return std::pair{boost::system::error_code(asio::error::eof), std::size_t{0}};
  }
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
  write_some(std::span<const char> bytes) override {
    // Bytes gather here until flush() closes them into one entry, so a frame handed over in
    // several partial writes still counts as a single write.
    pending.append(bytes.data(), bytes.size());
    co_return std::pair{boost::system::error_code(), bytes.size()};
  }
  asio::awaitable<boost::system::error_code> flush() override {
    // The exchange leaves pending empty, so the next frame starts clean. A flush with nothing
    // pending would still add an empty string, and the checks on writes.size() would count it.
    writes.push_back(std::exchange(pending, {}));
    co_return boost::system::error_code();
  }
  std::string pending;
  std::vector<std::string> writes;
};

// A frame of `size` bytes in all, header included (type 9, big-endian).
SyncWireFrame frame_of_size(std::size_t size) {
  std::string bytes(size, 'x');
  // The size must be at least 4, or this subtraction wraps around. Size 4 is a bare header with no
  // payload; size 2000 gives a payload of 1996, 0x07CC, written as the bytes 07 and CC.
  const std::size_t payload = size - 4;
  bytes[0] = static_cast<char>(payload >> 8U);
  bytes[1] = static_cast<char>(payload & 0xFFU);
  bytes[2] = 0;
  bytes[3] = 9;
  return SyncWireFrame(std::move(bytes));
}

struct SenderFixture {
  explicit SenderFixture(bool bundle, std::uint64_t max_bytes = 1U << 20U,
                         LinkDeadline deadline = std::chrono::steady_clock::now() + 10s)
      : sender(SyncSenderOptions{stream, deadline, max_bytes, bundle,
                                 SyncFrameForm{LinkDialect::Kestrum, true, true, 65535, 1}, shutdown}) {}

  // Sends frames of the given sizes in order; the results of each send.
  std::vector<bool> send(std::vector<std::size_t> sizes) {
    // A refused frame does not end the loop: the later sizes are still tried, so the result has
    // one entry per size. Capturing by reference holds because run_coro gives back the finished
    // vector before sizes goes out of scope.
    return testing::run_coro(io, [&]() -> asio::awaitable<std::vector<bool>> {
      std::vector<bool> results;
      for (const std::size_t size : sizes) {
        SyncWireFrame frame = frame_of_size(size);
        const bool sent = co_await sender.send(std::move(frame));
        results.push_back(sent);
      }
      co_return results;
    });
  }
  bool flush() {
    return testing::run_coro(io, [&]() -> asio::awaitable<bool> {
      const bool flushed = co_await sender.flush();
      co_return flushed;
    });
  }

  asio::io_context io;
  // The stream and the shutdown flag must be declared before the sender: members are initialised
  // in declaration order, and the constructor hands both to it.
  std::shared_ptr<RecordingStream> stream = std::make_shared<RecordingStream>();
  std::shared_ptr<WatchValue<bool>> shutdown = std::make_shared<WatchValue<bool>>(false);
  SyncFrameSender sender;
};

// The sizes of the inner frames of one written bundle frame.
std::vector<std::size_t> bundle_sizes(const std::string& written) {
  // Only the low byte of the type is compared: 8016 is 0x1F50, so 0x50 is expected here.
  EXPECT_EQ(static_cast<unsigned char>(written[3]), 8016 & 0xFF);
  const auto inner = decode_compressed_bundle(std::string_view(written).substr(4), 65535);
  EXPECT_TRUE(inner.has_value());
  std::vector<std::size_t> sizes;
  // A bundle that fails to decode is walked as an empty list, so the test reports the failure
  // above instead of reading a missing value.
  for (const LinkFrame& frame : inner.value_or(std::vector<LinkFrame>{})) {
    // The header's 4 bytes are added back, which makes these sizes comparable with those given to
    // send().
    sizes.push_back(frame.payload.size() + 4);
  }
  return sizes;
}

TEST(SyncFrameSender, TheByteBudgetAdmitsItsLastByteAndNoMore) {
  SenderFixture f(false, 30);
  // 10 + 20 reaches the budget of 30 exactly and passes; one more byte would make 31.
  EXPECT_EQ(f.send({10, 20, 1}), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(f.stream->writes.size(), 2U) << "a refused frame writes nothing";
  EXPECT_EQ(f.sender.bytes_sent(), 30U);
}

TEST(SyncFrameSender, BundlesHoldWholeFramesUpToTheirLimit) {
  SenderFixture f(true);
  EXPECT_EQ(f.send({2000, 2091}), (std::vector<bool>{true, true}));
  EXPECT_TRUE(f.stream->writes.empty()) << "4091 bytes still wait in the bundle";
  // The 4 bytes would bring the bundle to 4095, so the waiting 4091 are written first and this
  // frame is accepted into the next bundle.
  EXPECT_EQ(f.send({4}), std::vector<bool>{true}) << "an empty frame no longer fits";
  ASSERT_EQ(f.stream->writes.size(), 1U);
  EXPECT_EQ(bundle_sizes(f.stream->writes[0]), (std::vector<std::size_t>{2000, 2091}));

  SenderFixture big(true);
  // A frame of 4091 bytes fits a bundle alone, while 4092 is refused outright, and the refusal
  // must not lose the frame already waiting.
  EXPECT_EQ(big.send({4091, 4092}), (std::vector<bool>{true, false}));
  EXPECT_TRUE(big.flush());
  ASSERT_EQ(big.stream->writes.size(), 1U);
  EXPECT_EQ(bundle_sizes(big.stream->writes[0]), std::vector<std::size_t>{4091});
  EXPECT_TRUE(big.flush()) << "an empty bundle";
  EXPECT_EQ(big.stream->writes.size(), 1U);
  EXPECT_EQ(big.sender.bytes_sent(), 4091U) << "the bundle frame itself is not counted";
}

TEST(SyncFrameSender, ShutdownAndAPassedDeadlineStopTheNextFrame) {
  SenderFixture f(false);
  EXPECT_EQ(f.send({8}), std::vector<bool>{true});
  // The same sender accepted an equal frame just before, so only the flag can explain the refusal.
  f.shutdown->set(true);
  EXPECT_EQ(f.send({8}), std::vector<bool>{false});
  EXPECT_EQ(f.stream->writes.size(), 1U);

  SenderFixture late(false, 1U << 20U, std::chrono::steady_clock::now() - 1ms);
  EXPECT_EQ(late.send({8}), std::vector<bool>{false});
  EXPECT_TRUE(late.stream->writes.empty());
}

} // namespace
} // namespace sync_frame_sender_test
} // namespace kestrum
