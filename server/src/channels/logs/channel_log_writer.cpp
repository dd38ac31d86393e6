#include "channels/logs/channel_log_writer.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <new>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/post.hpp>

#include "async/loop_wake_queue.hpp"
#include "channels/logs/channel_log_file.hpp"

namespace kestrum {

namespace channel_log_detail {

struct LineEntry {
  std::string channel;
  std::string line;
  std::chrono::local_seconds at;
};
// Answered once every entry queued before it has been handled.
struct FlushEntry {
  std::promise<void> reply;
};
using Entry = std::variant<LineEntry, FlushEntry>;

// How a push wakes the writer thread.
enum class Wake : std::uint8_t { Now, AtTurnEnd };

struct Queue;

// Wakes the writer when it runs, or when a loop that stops destroys it unrun, so that a
// wake-up once posted is never lost.
struct TurnEndWake {
  std::shared_ptr<Queue> queue;

  explicit TurnEndWake(std::shared_ptr<Queue> q) : queue(std::move(q)) {}
  TurnEndWake(TurnEndWake&&) noexcept = default;
  TurnEndWake& operator=(TurnEndWake&&) = delete;
  ~TurnEndWake() { wake(); }
  void operator()() { wake(); }
  void wake();
};

// The writer's queue: many producers, the writer thread as its one consumer.
struct Queue : std::enable_shared_from_this<Queue> {
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<Entry> entries;
  bool producers_gone = false;
  // A loop's turn end will wake the writer: later pushes on loops need not.
  bool wake_posted = false;

  bool try_push(Entry& entry, Wake wake) {
    LoopWakeQueue* const loop = wake == Wake::AtTurnEnd ? LoopWakeQueue::current() : nullptr;
    bool wake_now = loop == nullptr;
    bool post_wake = false;
    {
      std::lock_guard lock(mutex);
      if (producers_gone || entries.size() >= ChannelLogWriter::queue_capacity) {
        return false;
      }
      entries.push_back(std::move(entry));
      if (entries.size() >= ChannelLogWriter::wake_run) {
        wake_now = true;
      } else if (!wake_now && !wake_posted) {
        wake_posted = true;
        post_wake = true;
      }
    }
    if (wake_now) {
      ready.notify_one();
    } else if (post_wake) {
      // Behind every handler queued now, as the loop's own hand-overs are: the rest of
      // this turn's lines go with this wake-up.
      try {
        boost::asio::post(loop->executor(), TurnEndWake{shared_from_this()});
      } catch (const std::bad_alloc&) {
        // No room for the handler: the wake-up, destroyed unrun, has woken the writer.
      }
    }
    return true;
  }

  void wake_at_turn_end() {
    {
      std::lock_guard lock(mutex);
      wake_posted = false;
    }
    ready.notify_one();
  }

  // Everything queued, in queue order, swapped into `taken` (left empty by the caller);
  // false once the queue is empty and every producer is gone.
  bool take_all(std::vector<Entry>& taken) {
    std::unique_lock lock(mutex);
    ready.wait(lock, [this] { return !entries.empty() || producers_gone; });
    if (entries.empty()) {
      return false;
    }
    taken.swap(entries);
    return true;
  }
};

void TurnEndWake::wake() {
  if (const std::shared_ptr<Queue> taken = std::exchange(queue, nullptr)) {
    taken->wake_at_turn_end();
  }
}

// The producer end shared by every copy of a handle; the last copy gone ends the
// writer thread once the queue is empty.
struct Producer {
  explicit Producer(std::shared_ptr<Queue> q) : queue(std::move(q)) {}
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;
  ~Producer() {
    {
      std::lock_guard lock(queue->mutex);
      queue->producers_gone = true;
    }
    queue->ready.notify_all();
  }
  std::shared_ptr<Queue> queue;
};

} // namespace channel_log_detail

namespace {

using channel_log_detail::Entry;
using channel_log_detail::FlushEntry;
using channel_log_detail::LineEntry;

// The lines of one batch of entries, cut into runs of consecutive lines of one file.
class RunWriter {
public:
  RunWriter(const ChannelLogRunSink& sink, ChannelLogFailureCount& failures)
      : sink_(sink), failures_(failures) {}

  void add(const LineEntry& line) {
    if (!lines_.empty() &&
        (line.channel != *channel_ || std::chrono::floor<std::chrono::days>(line.at) != day_)) {
      write();
    }
    if (lines_.empty()) {
      channel_ = &line.channel;
      at_ = line.at;
      day_ = std::chrono::floor<std::chrono::days>(line.at);
    }
    lines_.push_back(line.line);
  }

  void write() {
    if (lines_.empty()) {
      return;
    }
    try {
      sink_(*channel_, lines_, at_);
    } catch (const std::exception&) {
      // Out of memory building the path or the record: the lines are lost like any
      // other lines that cannot be written; the thread must go on.
      for (std::size_t i = 0; i < lines_.size(); ++i) {
        failures_.record("write-failed");
      }
    }
    lines_.clear();
  }

private:
  const ChannelLogRunSink& sink_;
  ChannelLogFailureCount& failures_;
  std::vector<std::string_view> lines_; // views into the batch's entries
  const std::string* channel_ = nullptr;
  std::chrono::local_seconds at_{};
  std::chrono::local_days day_{};
};

void run_channel_log_writer(const std::shared_ptr<channel_log_detail::Queue>& queue,
                            const ChannelLogRunSink& sink, ChannelLogFailureCount& failures) {
  RunWriter runs(sink, failures);
  std::vector<Entry> taken;
  while (queue->take_all(taken)) {
    for (Entry& entry : taken) {
      if (const auto* line = std::get_if<LineEntry>(&entry)) {
        runs.add(*line);
      } else {
        runs.write();
        // A flusher that has given up already is not an error.
        std::get<FlushEntry>(entry).reply.set_value();
      }
    }
    runs.write();
    taken.clear();
  }
}

} // namespace

ChannelLogWriter ChannelLogWriter::start(std::filesystem::path folder, std::uint8_t enabled) {
  auto sink = [folder = std::move(folder)](std::string_view channel,
                                           std::span<const std::string_view> lines,
                                           std::chrono::local_seconds at) {
    append_channel_log_lines(folder, channel, lines, at);
  };
  return start_with(std::move(sink), enabled, start_detached_thread, channel_log_failure_count());
}

ChannelLogWriter ChannelLogWriter::start_with(ChannelLogRunSink sink, std::uint8_t enabled,
                                              const DetachedThreadStarter& start_thread,
                                              ChannelLogFailureCount& failures) {
  auto enabled_cell = std::make_shared<std::atomic<bool>>(enabled != 0);
  auto queue = std::make_shared<channel_log_detail::Queue>();
  auto started =
      start_thread("kestrum-channel-log", [queue, sink = std::move(sink), count = &failures] {
        run_channel_log_writer(queue, sink, *count);
      });
  if (!started) {
    failures.record("writer-thread-unavailable");
    return ChannelLogWriter(nullptr, std::move(enabled_cell), failures);
  }
  return ChannelLogWriter(std::make_shared<channel_log_detail::Producer>(std::move(queue)),
                          std::move(enabled_cell), failures);
}

void ChannelLogWriter::queue_line(std::string_view channel, std::string_view line,
                                  std::chrono::local_seconds at) const {
  if (!producer_ || !enabled_->load(std::memory_order_relaxed)) {
    return;
  }
  Entry entry = LineEntry{std::string(channel), std::string(line), at};
  if (!producer_->queue->try_push(entry, channel_log_detail::Wake::AtTurnEnd)) {
    failures_->record("queue-full");
  }
}

bool ChannelLogWriter::flush(std::chrono::nanoseconds timeout) const {
  if (!producer_) {
    return true;
  }
  std::promise<void> reply;
  std::future<void> answer = reply.get_future();
  Entry entry = FlushEntry{std::move(reply)};
  if (!producer_->queue->try_push(entry, channel_log_detail::Wake::Now)) {
    return false;
  }
  if (answer.wait_for(timeout) != std::future_status::ready) {
    return false;
  }
  try {
    answer.get();
  } catch (const std::future_error&) {
    return false; // the reply was dropped unanswered
  }
  return true;
}

} // namespace kestrum
