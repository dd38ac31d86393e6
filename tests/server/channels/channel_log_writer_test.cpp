/*
 * Drives a ChannelLogWriter against a sink whose progress the test controls, then checks which
 * lines were written, which failures were counted and which diagnostic lines came out. GatedSink
 * holds the writer thread inside a line until open(), so a test can fill the queue or let a flush
 * time out without racing the thread. A test queues lines, meets the thread through wait_entered
 * or wait_written, opens the gate and compares written(). The last test replaces the gate with
 * real files in a scratch folder.
 */
#include "channels/channel_log_writer.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/file_contents.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// Midnight at the start of 5 March 2024, which the file test expects to see as 20240305 in the
// file name.
const std::chrono::local_seconds kAt{
    std::chrono::local_days{std::chrono::year{2024} / std::chrono::month{3} / std::chrono::day{5}}};

// A line sink that records what the writer thread hands it and can be held shut, so
// that tests decide when the thread makes progress. Shared with the thread's sink, so a
// test that fails early leaves the thread nothing dangling.
class GatedSink : public std::enable_shared_from_this<GatedSink> {
public:
  ChannelLogLineSink sink() {
    // The lambda owns a reference to this object, so a GatedSink must already be held by a
    // shared_ptr when sink() is called; otherwise shared_from_this() throws.
    return [self = shared_from_this()](std::string_view channel, std::string_view line,
                                       std::chrono::local_seconds) {
      std::unique_lock lock(self->mutex_);
      // Counted before the wait, so wait_entered(1) returns while the line is still held and
      // missing from written_.
      ++self->entered_;
      self->changed_.notify_all();
      // Waiting releases the mutex, which lets the test call open() or written() while the thread
      // is held here. Nothing shuts the gate again, so later lines pass straight through.
      self->changed_.wait(lock, [&] { return self->open_; });
      self->written_.push_back(std::string(channel) + ": " + std::string(line));
      self->changed_.notify_all();
    };
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until the thread is inside the sink for its `count`-th line.
  void wait_entered(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Compares with >= because the thread may already be past this line when the test looks. There
    // is no timeout, so a line that never arrives hangs the test.
    changed_.wait(lock, [&] { return entered_ >= count; });
  }
  // Waits until `count` lines are written.
  void wait_written(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return written_.size() >= count; });
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::size_t entered_ = 0;
  std::vector<std::string> written_;
};

struct CapturedLogLines {
  std::vector<std::string> lines;
  std::mutex mutex;
  // Declared last so that it is built after, and destroyed before, the vector and mutex its
  // callback uses.
  ScopedDiagnosticSink sink{[this](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }};
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Returns a copy and leaves the lines in place, so a second call returns them again.
    return lines;
  }
};

// Starts threads for real and lets the test wait for the writer thread's end.
struct EndingThreadStarter {
  std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();
  DetachedThreadStarter starter() {
    return [ended = ended](std::string_view name, std::move_only_function<void()> body) {
      return start_detached_thread(name, [ended, body = std::move(body)]() mutable {
        body();
        // A promise can be fulfilled once, so one EndingThreadStarter serves one thread.
        ended->set_value();
      });
    };
  }
};

// One line is held in the sink, 1024 fill the queue and nine more are dropped. The reports come at
// 1, 2, 3, 5 and 9: after the first, whenever the count less one is a power of two.
TEST(ChannelLogWriter, AFullQueueDropsLinesReportingAtPowersOfTwo) {
  CapturedLogLines captured;
  ChannelLogFailureCount failures;
  const auto gate = std::make_shared<GatedSink>();
  const auto writer =
      ChannelLogWriter::start_with(gate->sink(), 1, start_detached_thread, failures);
  ASSERT_TRUE(writer.available());
  writer.queue_line("lobby", "held", kAt);
  // Without this wait "held" might still occupy a slot, and the last line of the loop would be
  // dropped.
  gate->wait_entered(1); // the thread holds the first line; the queue is empty again
  for (std::size_t i = 0; i < ChannelLogWriter::queue_capacity; ++i) {
    writer.queue_line("lobby", std::to_string(i), kAt);
  }
  EXPECT_EQ(failures.value(), 0U) << "1024 waiting lines fit";
  // The flush needs a place in the same queue. Its refusal is not counted as a failure, since the
  // count below is exactly the nine dropped lines.
  EXPECT_FALSE(writer.flush(10s)) << "a full queue refuses the flush at once";
  for (int i = 0; i < 9; ++i) {
    writer.queue_line("lobby", "dropped", kAt);
  }
  EXPECT_EQ(failures.value(), 9U);
  EXPECT_EQ(captured.take(), (std::vector<std::string>{
                                 "KESTRUM_CHANNEL_LOG_DEGRADED queue-full consecutive=1\n",
                                 "KESTRUM_CHANNEL_LOG_DEGRADED queue-full consecutive=2\n",
                                 "KESTRUM_CHANNEL_LOG_DEGRADED queue-full consecutive=3\n",
                                 "KESTRUM_CHANNEL_LOG_DEGRADED queue-full consecutive=5\n",
                                 "KESTRUM_CHANNEL_LOG_DEGRADED queue-full consecutive=9\n",
                             }));
  gate->open();
  // 1025 lines: the held one and the 1024 queued. By then the queue has room for the flush.
  gate->wait_written(ChannelLogWriter::queue_capacity + 1);
  EXPECT_TRUE(writer.flush(10s));
  const auto written = gate->written();
  ASSERT_EQ(written.size(), ChannelLogWriter::queue_capacity + 1);
  EXPECT_EQ(written.front(), "lobby: held");
  EXPECT_EQ(written[1], "lobby: 0");
  EXPECT_EQ(written.back(), "lobby: 1023");
}

TEST(ChannelLogWriter, AFlushIsConfirmedOnlyAfterEarlierLinesAreWritten) {
  ChannelLogFailureCount failures;
  const auto gate = std::make_shared<GatedSink>();
  const auto writer =
      ChannelLogWriter::start_with(gate->sink(), 1, start_detached_thread, failures);
  writer.queue_line("a", "1", kAt);
  writer.queue_line("b", "2", kAt);
  writer.queue_line("a", "3", kAt);
  gate->wait_entered(1);
  EXPECT_FALSE(writer.flush(20ms)) << "not confirmed while a line is still being written";
  EXPECT_TRUE(gate->written().empty());
  // Runs on its own thread because it blocks until the gate, opened below, lets the three lines
  // through.
  auto later = std::async(std::launch::async, [&] { return writer.flush(10s); });
  gate->open();
  EXPECT_TRUE(later.get());
  EXPECT_EQ(gate->written(), (std::vector<std::string>{"a: 1", "b: 2", "a: 3"}));
  EXPECT_EQ(failures.value(), 0U);
}

TEST(ChannelLogWriter, WithoutAWriterThreadNothingIsQueuedAndFlushAnswersTrue) {
  CapturedLogLines captured;
  ChannelLogFailureCount failures;
  const auto gate = std::make_shared<GatedSink>();
  // Reports failure without ever running the body, so the writer has no thread from the start.
  const DetachedThreadStarter failing = [](std::string_view, std::move_only_function<void()>) {
    return std::expected<void, std::error_code>(
        std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again)));
  };
  const auto writer = ChannelLogWriter::start_with(gate->sink(), 1, failing, failures);
  EXPECT_FALSE(writer.available());
  writer.queue_line("lobby", "lost", kAt);
  writer.queue_line("lobby", "lost", kAt);
  // With nothing queued there is nothing to wait for, so even a zero timeout succeeds.
  EXPECT_TRUE(writer.flush(0ns));
  EXPECT_EQ(failures.value(), 1U) << "dropped lines add no reports of their own";
  EXPECT_EQ(captured.take(),
            std::vector<std::string>{
                "KESTRUM_CHANNEL_LOG_DEGRADED writer-thread-unavailable consecutive=1\n"});
}

TEST(ChannelLogWriter, TheSwitchDecidesWhetherLinesAreQueued) {
  ChannelLogFailureCount failures;
  const auto gate = std::make_shared<GatedSink>();
  gate->open();
  const auto writer =
      ChannelLogWriter::start_with(gate->sink(), 0, start_detached_thread, failures);
  writer.queue_line("lobby", "off", kAt);
  EXPECT_TRUE(writer.flush(10s)) << "the flush passes through the thread while off";
  EXPECT_TRUE(gate->written().empty());
  const auto copy = writer; // copies share the switch
  // Turning the switch on through the copy also takes effect for `writer`.
  copy.enabled_cell()->store(true);
  writer.queue_line("lobby", "on", kAt);
  EXPECT_TRUE(writer.flush(10s));
  EXPECT_EQ(gate->written(), std::vector<std::string>{"lobby: on"});
}

TEST(ChannelLogWriter, TheThreadWritesWhatIsQueuedThenEndsWhenTheLastHandleGoes) {
  ChannelLogFailureCount failures;
  const auto gate = std::make_shared<GatedSink>();
  EndingThreadStarter threads;
  auto ended = threads.ended->get_future();
  {
    const auto writer = ChannelLogWriter::start_with(gate->sink(), 1, threads.starter(), failures);
    const auto copy = writer;
    writer.queue_line("lobby", "1", kAt);
    copy.queue_line("lobby", "2", kAt);
  }
  // Both handles are gone while the gate is still shut, so destroying them did not wait for the
  // thread, which still has two lines to write.
  EXPECT_EQ(ended.wait_for(20ms), std::future_status::timeout);
  gate->open();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(gate->written(), (std::vector<std::string>{"lobby: 1", "lobby: 2"}));
}

TEST(ChannelLogWriter, WritesChannelFilesInTheFolder) {
  const testing::ScratchDir scratch;
  const auto writer = ChannelLogWriter::start(scratch.path(), 1);
  writer.queue_line("../lobby", "hello", kAt);
  writer.queue_line("../lobby", "again", kAt);
  ASSERT_TRUE(writer.flush(10s));
  // The slash in the channel name becomes an underscore, which keeps the file inside the folder.
  // Each line ends in CR LF.
  EXPECT_EQ(testing::read_file(scratch.file(".._lobby-20240305.log")), "hello\r\nagain\r\n");
}

} // namespace
} // namespace kestrum
