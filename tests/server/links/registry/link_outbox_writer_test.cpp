// The writer of a link that does not bundle, over a stream that records each write: a
// backlog of small frames goes out in few writes, in order, and a failed write marks
// only the frames of the writes before it and closes the outbox.

#include "links/registry/link_outbox_writer.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Keeps the bytes of every whole write (a write ends with its flush); the write numbered
// `failing` (from 0) fails.
class RecordingStream final : public LinkStream {
public:
  explicit RecordingStream(std::size_t failing) : failing_(failing) {}

  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<char>) override {
    co_return std::pair{boost::system::error_code(asio::error::eof), std::size_t{0}};
  }
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>>
  write_some(std::span<const char> bytes) override {
    if (writes.size() == failing_) {
      co_return std::pair{boost::system::error_code(asio::error::broken_pipe), std::size_t{0}};
    }
    pending_.append(bytes.data(), bytes.size());
    co_return std::pair{boost::system::error_code(), bytes.size()};
  }
  asio::awaitable<boost::system::error_code> flush() override {
    writes.push_back(std::exchange(pending_, {}));
    co_return boost::system::error_code();
  }

  std::vector<std::string> writes;

private:
  std::size_t failing_;
  std::string pending_;
};

struct WriterRun {
  std::vector<std::string> writes;
  std::vector<bool> marked;
  bool closed = false;
};

// `count` frames of type 205 whose payloads are their numbers padded to `payload`
// bytes, queued before the writer starts; the outbox is left open, so only the writer
// ends on its own when a write fails.
WriterRun run_writer(std::size_t count, std::size_t payload, std::size_t failing) {
  asio::io_context io;
  auto outbox = std::make_shared<LinkOutbox>("peer");
  std::vector<std::shared_ptr<LinkSendCompletion>> completions;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = std::to_string(i);
    text.resize(payload, '.');
    completions.push_back(std::make_shared<LinkSendCompletion>());
    EXPECT_EQ(outbox->push(*make_link_frame(205, protocol::SharedBytes::copy_of(text)), 0, completions.back()),
              LinkPush::Queued);
  }
  const bool ends = failing != std::size_t(-1);
  if (!ends) {
    outbox->close();
  }
  auto stream = std::make_shared<RecordingStream>(failing);
  testing::run_coro(io, [&] { return run_link_outbox_writer(outbox, stream, LinkWriteForm{}, 5s); });
  WriterRun run{stream->writes, {}, outbox->closed()};
  for (const auto& completion : completions) {
    run.marked.push_back(completion->written());
  }
  return run;
}

// The frames of one write, each its payload, in order.
std::vector<std::string> payloads_of(const std::string& written) {
  std::vector<std::string> payloads;
  for (std::size_t at = 0; at + 4 <= written.size();) {
    const std::size_t length = static_cast<unsigned char>(written[at]) |
                               (static_cast<std::size_t>(static_cast<unsigned char>(written[at + 1])) << 8U);
    EXPECT_EQ(written.substr(at + 2, 2), std::string("\xcd\x00", 2)) << "type 205, little-endian";
    payloads.push_back(written.substr(at + 4, length));
    at += 4 + length;
  }
  return payloads;
}

std::string payload_number(const std::string& payload) { return payload.substr(0, payload.find('.')); }

TEST(LinkOutboxWriter, ABacklogOfSmallFramesGoesOutInFewWritesInOrder) {
  const std::size_t count = 3000; // 40 bytes each on the wire: about 117 KiB
  const WriterRun run = run_writer(count, 36, std::size_t(-1));
  ASSERT_FALSE(run.writes.empty());
  EXPECT_LE(run.writes.size(), 8U) << "one write per frame would be " << count;
  std::size_t next = 0;
  for (const std::string& written : run.writes) {
    for (const std::string& payload : payloads_of(written)) {
      EXPECT_EQ(payload_number(payload), std::to_string(next));
      ++next;
    }
  }
  EXPECT_EQ(next, count);
  EXPECT_EQ(run.marked, std::vector<bool>(count, true));
}

TEST(LinkOutboxWriter, AFailedWriteMarksOnlyWhatWentOutBeforeIt) {
  const std::size_t count = 3000;
  const WriterRun run = run_writer(count, 36, 1);
  ASSERT_EQ(run.writes.size(), 1U);
  const std::size_t written = payloads_of(run.writes.front()).size();
  ASSERT_GT(written, 0U);
  ASSERT_LT(written, count);
  std::vector<bool> expected(count, false);
  std::fill_n(expected.begin(), written, true);
  EXPECT_EQ(run.marked, expected);
  EXPECT_TRUE(run.closed) << "a link whose write failed takes no more frames";
}

// Frames queued from another thread while the writer waits wake it, and go out whole and
// in order in each form a link that does not bundle writes: the header in the link's
// byte order, the text in its encoding.
TEST(LinkOutboxWriter, FramesQueuedWhileItWaitsGoOutInTheLinksForm) {
  struct Case {
    LinkWriteForm form;
    std::string header; // of the first frame (type 205)
    std::string text;   // its payload as written
  };
  const std::string japanese = "bob \xE3\x81\x82"; // "bob あ" in UTF-8
  const Case cases[] = {
      {LinkWriteForm{}, std::string("\x07\x00\xcd\x00", 4), japanese},
      {LinkWriteForm{.big_endian = true, .bundled = false, .utf8 = false}, std::string("\x00\x06\x00\xcd", 4),
       "bob \x82\xa0"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto outbox = std::make_shared<LinkOutbox>("peer");
    auto stream = std::make_shared<RecordingStream>(std::size_t(-1));
    constexpr int kFrames = 2000;
    std::thread producer([&outbox, &japanese] {
      for (int i = 0; i < kFrames; ++i) {
        const std::string payload = i == 0 ? japanese : std::to_string(i);
        EXPECT_EQ(outbox->push(*make_link_frame(205, protocol::SharedBytes::copy_of(payload))), LinkPush::Queued);
        if (i % 100 == 0) {
          std::this_thread::sleep_for(1ms); // the writer catches up and waits again
        }
      }
      outbox->close();
    });
    testing::run_coro(io, [&] { return run_link_outbox_writer(outbox, stream, c.form, 5s); });
    producer.join();
    std::string written;
    for (const std::string& write : stream->writes) {
      written += write;
    }
    ASSERT_GE(written.size(), c.header.size() + c.text.size());
    EXPECT_EQ(written.substr(0, 4), c.header);
    EXPECT_EQ(written.substr(4, c.text.size()), c.text);
    std::size_t at = 4 + c.text.size();
    int next = 1;
    for (; at + 4 <= written.size(); ++next) {
      const auto high = static_cast<unsigned char>(written[at + (c.form.big_endian ? 0 : 1)]);
      const auto low = static_cast<unsigned char>(written[at + (c.form.big_endian ? 1 : 0)]);
      const std::size_t length = (std::size_t{high} << 8U) | low;
      EXPECT_EQ(written.substr(at + 4, length), std::to_string(next));
      at += 4 + length;
    }
    EXPECT_EQ(next, kFrames);
    EXPECT_EQ(at, written.size());
  }
}

} // namespace
} // namespace kestrum
