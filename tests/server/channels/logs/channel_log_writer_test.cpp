#include "channels/logs/channel_log_writer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "async/event_loop.hpp"
#include "core/diagnostic_line.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/file_contents.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

const std::chrono::local_seconds kAt{
    std::chrono::local_days{std::chrono::year{2024} / std::chrono::month{3} / std::chrono::day{5}}};

// A run sink that records what the writer thread hands it and can be held shut, so
// that tests decide when the thread makes progress. Shared with the thread's sink, so a
// test that fails early leaves the thread nothing dangling.
class GatedSink : public std::enable_shared_from_this<GatedSink> {
public:
  ChannelLogRunSink sink() {
    return [self = shared_from_this()](std::string_view channel,
                                       std::span<const std::string_view> lines,
                                       std::chrono::local_seconds) {
      std::unique_lock lock(self->mutex_);
      self->entered_ += lines.size();
      self->changed_.notify_all();
      self->changed_.wait(lock, [&] { return self->open_; });
      for (const std::string_view line : lines) {
        self->written_.push_back(std::string(channel) + ": " + std::string(line));
      }
      self->changed_.notify_all();
    };
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until the thread is inside the sink with its `count`-th line.
  void wait_entered(std::size_t count) {
    std::unique_lock lock(mutex_);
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
  ScopedDiagnosticSink sink{[this](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }};
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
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
        ended->set_value();
      });
    };
  }
};

TEST(ChannelLogWriter, AFullQueueDropsLinesReportingAtPowersOfTwo) {
  CapturedLogLines captured;
  ChannelLogFailureCount failures;
  const auto gate = std::make_shared<GatedSink>();
  const auto writer =
      ChannelLogWriter::start_with(gate->sink(), 1, start_detached_thread, failures);
  ASSERT_TRUE(writer.available());
  writer.queue_line("lobby", "held", kAt);
  gate->wait_entered(1); // the thread holds the first line; the queue is empty again
  for (std::size_t i = 0; i < ChannelLogWriter::queue_capacity; ++i) {
    writer.queue_line("lobby", std::to_string(i), kAt);
  }
  EXPECT_EQ(failures.value(), 0U) << "1024 waiting lines fit";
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
  const DetachedThreadStarter failing = [](std::string_view, std::move_only_function<void()>) {
    return std::expected<void, std::error_code>(
        std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again)));
  };
  const auto writer = ChannelLogWriter::start_with(gate->sink(), 1, failing, failures);
  EXPECT_FALSE(writer.available());
  writer.queue_line("lobby", "lost", kAt);
  writer.queue_line("lobby", "lost", kAt);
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
  EXPECT_EQ(testing::read_file(scratch.file(".._lobby-20240305.log")), "hello\r\nagain\r\n");
}

// A run sink that keeps each run the writer thread hands it, as "channel: line line ...",
// and lets a test wait for a number of lines.
class RunRecorder : public std::enable_shared_from_this<RunRecorder> {
public:
  ChannelLogRunSink sink() {
    return [self = shared_from_this()](std::string_view channel,
                                       std::span<const std::string_view> lines,
                                       std::chrono::local_seconds) {
      std::string run(channel);
      run += ":";
      for (const std::string_view line : lines) {
        run += " ";
        run += line;
      }
      std::lock_guard lock(self->mutex_);
      self->runs_.push_back(std::move(run));
      self->lines_ += lines.size();
      self->changed_.notify_all();
    };
  }
  // Whether `count` lines were written within ten seconds.
  bool wait_lines(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return lines_ >= count; });
  }
  std::vector<std::string> runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t lines_ = 0;
  std::vector<std::string> runs_;
};

// Runs `work` on `loop` as one handler and waits for it.
template <class F> void run_turn_on(EventLoop& loop, F work) {
  std::promise<void> done;
  boost::asio::post(loop.executor(), [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

// Whether the thread `tid` of this process sleeps (state S in its stat line); false once it
// has ended.
bool thread_sleeps(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

class ChannelLogWriterOnLoops : public ::testing::Test {
protected:
  // The writer thread has started, answered a flush and waits again (it sleeps: after the
  // flush its only wait is the queue's), so the lines a test queues reach it through a
  // wake-up rather than a look of its own.
  ChannelLogWriterOnLoops() {
    EXPECT_TRUE(a_.start());
    EXPECT_TRUE(b_.start());
    EXPECT_TRUE(writer_.flush(10s));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!thread_sleeps(writer_tid_->load()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(thread_sleeps(writer_tid_->load())) << "the writer went back to its wait";
  }
  ~ChannelLogWriterOnLoops() override {
    for (EventLoop* loop : {&a_, &b_}) {
      loop->stop();
      loop->join();
    }
    if (!a_shut_down_) {
      a_.shut_down_context();
    }
    b_.shut_down_context();
  }

  EventLoop a_{0};
  EventLoop b_{1};
  bool a_shut_down_ = false;
  ChannelLogFailureCount failures_;
  std::shared_ptr<RunRecorder> recorder_ = std::make_shared<RunRecorder>();
  // The writer thread's id, set by the thread itself before it runs (0 until then).
  std::shared_ptr<std::atomic<pid_t>> writer_tid_ = std::make_shared<std::atomic<pid_t>>(0);
  ChannelLogWriter writer_ = ChannelLogWriter::start_with(
      recorder_->sink(), 1,
      [tid = writer_tid_](std::string_view name, std::move_only_function<void()> body) {
        return start_detached_thread(name, [tid, body = std::move(body)]() mutable {
          tid->store(static_cast<pid_t>(::gettid()));
          body();
        });
      },
      failures_);
};

// The lines of one loop turn wake the writer once, when the turn ends, and reach the files
// as one run per stretch of one channel, in the order they were queued.
TEST_F(ChannelLogWriterOnLoops, ALoopTurnsLinesReachTheWriterTogetherWhenTheTurnEnds) {
  run_turn_on(a_, [&] {
    // With pauses that would let a writer woken by the first lines take them alone.
    for (const char* line : {"1", "2", "3"}) {
      writer_.queue_line("lobby", line, kAt);
      std::this_thread::sleep_for(2ms);
    }
    writer_.queue_line("other", "4", kAt);
    writer_.queue_line("lobby", "5", kAt);
    writer_.queue_line("lobby", "6", kAt + std::chrono::days{1});
  });
  ASSERT_TRUE(recorder_->wait_lines(6)) << "the turn's end woke the writer";
  EXPECT_EQ(recorder_->runs(),
            (std::vector<std::string>{"lobby: 1 2 3", "other: 4", "lobby: 5", "lobby: 6"}));
  // The next turn wakes it again.
  run_turn_on(b_, [&] { writer_.queue_line("lobby", "7", kAt); });
  ASSERT_TRUE(recorder_->wait_lines(7));
  EXPECT_EQ(recorder_->runs().back(), "lobby: 7");
  EXPECT_EQ(failures_.value(), 0U);
}

// A turn long enough to fill a quarter of the queue wakes the writer without waiting for
// its end, so it cannot fill the queue and lose lines. (Twice as many lines as that: any the
// writer might still take at a look of its own leave wake_run waiting all the same.)
TEST_F(ChannelLogWriterOnLoops, ALongTurnWakesTheWriterBeforeItEnds) {
  bool woken = false;
  run_turn_on(a_, [&] {
    for (std::size_t i = 0; i < 2 * ChannelLogWriter::wake_run; ++i) {
      writer_.queue_line("lobby", std::to_string(i), kAt);
    }
    woken = recorder_->wait_lines(ChannelLogWriter::wake_run);
  });
  EXPECT_TRUE(woken) << "the writer waited for the turn's end";
  EXPECT_EQ(failures_.value(), 0U);
}

// A flush made in the turn that queued lines, as the last step of a shutdown may be,
// confirms them written; so does the writer's end.
TEST_F(ChannelLogWriterOnLoops, AFlushInTheSameTurnWritesTheTurnsLines) {
  bool flushed = false;
  run_turn_on(a_, [&] {
    writer_.queue_line("lobby", "1", kAt);
    writer_.queue_line("lobby", "2", kAt);
    flushed = writer_.flush(10s);
  });
  EXPECT_TRUE(flushed);
  EXPECT_EQ(recorder_->runs(), std::vector<std::string>{"lobby: 1 2"});
}

// A loop that stops before its turn's wake-up runs destroys it, which wakes the writer all
// the same; the next turn on another loop still wakes it.
TEST_F(ChannelLogWriterOnLoops, AWakeUpALoopDestroysUnrunStillWakesTheWriter) {
  run_turn_on(a_, [&] {
    writer_.queue_line("lobby", "1", kAt);
    a_.stop(); // the loop ends after this handler: the wake-up behind it never runs
  });
  a_.join();
  a_.shut_down_context();
  a_shut_down_ = true;
  ASSERT_TRUE(recorder_->wait_lines(1));
  run_turn_on(b_, [&] { writer_.queue_line("lobby", "2", kAt); });
  ASSERT_TRUE(recorder_->wait_lines(2)) << "a wake-up still counted as posted";
  EXPECT_EQ(recorder_->runs(), (std::vector<std::string>{"lobby: 1", "lobby: 2"}));
}

} // namespace
} // namespace kestrum
