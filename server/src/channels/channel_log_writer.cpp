#include "channels/channel_log_writer.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "channels/channel_log_file.hpp"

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

// The writer's queue: many producers, the writer thread as its one consumer.
struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Entry> entries;
  bool producers_gone = false;

  bool try_push(Entry& entry) {
    {
      std::lock_guard lock(mutex);
      if (producers_gone || entries.size() >= ChannelLogWriter::queue_capacity) {
        return false;
      }
      entries.push_back(std::move(entry));
    }
    ready.notify_one();
    return true;
  }

  // The next entry in queue order; none once it is empty and every producer is gone.
  std::optional<Entry> pop() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [this] { return !entries.empty() || producers_gone; });
    if (entries.empty()) {
      return std::nullopt;
    }
    Entry entry = std::move(entries.front());
    entries.pop_front();
    return entry;
  }
};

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

void run_channel_log_writer(const std::shared_ptr<channel_log_detail::Queue>& queue,
                            const ChannelLogLineSink& sink, ChannelLogFailureCount& failures) {
  while (auto entry = queue->pop()) {
    if (auto* line = std::get_if<LineEntry>(&*entry)) {
      try {
        sink(line->channel, line->line, line->at);
      } catch (const std::exception&) {
        // Out of memory building the path or the record: the line is lost like any
        // other line that cannot be written; the thread must go on.
        failures.record("write-failed");
      }
    } else {
      // A flusher that has given up already is not an error.
      std::get<FlushEntry>(*entry).reply.set_value();
    }
  }
}

} // namespace

ChannelLogWriter ChannelLogWriter::start(std::filesystem::path folder, std::uint8_t enabled) {
  auto sink = [folder = std::move(folder)](std::string_view channel, std::string_view line,
                                           std::chrono::local_seconds at) {
    append_channel_log_line(folder, channel, line, at);
  };
  return start_with(std::move(sink), enabled, start_detached_thread, channel_log_failure_count());
}

ChannelLogWriter ChannelLogWriter::start_with(ChannelLogLineSink sink, std::uint8_t enabled,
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
  if (!producer_->queue->try_push(entry)) {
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
  if (!producer_->queue->try_push(entry)) {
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
