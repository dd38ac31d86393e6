#pragma once

// The channel log writer: channel code hands each logged line to a ChannelLogWriter
// handle, and one dedicated thread, "kestrum-channel-log", appends the lines to the
// channel log files (channel_log_file.hpp) in the order they were queued.
//
// Producers never wait for the disk: lines go into a bounded queue of 1024 entries,
// and a full queue drops the line and counts a "queue-full" failure
// (channel_log_failures.hpp). flush() asks the thread to confirm that everything queued
// before it has been written, waiting at most a time limit; the ordered shutdown runs
// it last, on the blocking-work pool, since it blocks its thread.
//
// A handle is cheap to copy; copies share the queue and the enabled switch. The thread
// ends by itself, after writing what is still queued, once every copy is gone; nobody
// joins it. When the thread cannot be started the handle is "unavailable" for the life
// of the process: lines are dropped silently (the start failure was counted once as
// "writer-thread-unavailable") and flush() answers true at once. All members are
// thread-safe.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "async/detached_thread.hpp"
#include "channels/channel_log_failures.hpp"

namespace kestrum {

namespace channel_log_detail {
struct Queue;
struct Producer;
} // namespace channel_log_detail

// What the writer thread does with one line; the real one is append_channel_log_line
// over the writer's folder. Called on the writer thread only.
using ChannelLogLineSink = std::function<void(std::string_view channel, std::string_view line,
                                              std::chrono::local_seconds at)>;

class ChannelLogWriter {
public:
  static constexpr std::size_t queue_capacity = 1024;

  // Starts the writer thread over `folder` with the enabled switch set to `enabled`
  // (0 off, anything else on). Never fails: a thread that cannot be started gives an
  // unavailable handle.
  [[nodiscard]] static ChannelLogWriter start(std::filesystem::path folder, std::uint8_t enabled);

  // The same with the thread's line sink, thread starter and failure count given, so
  // that tests can hold the writer back, fail the start, and count from 0. `failures`
  // must outlive the writer thread.
  [[nodiscard]] static ChannelLogWriter start_with(ChannelLogLineSink sink, std::uint8_t enabled,
                                                   const DetachedThreadStarter& start_thread,
                                                   ChannelLogFailureCount& failures);

  // Queues one finished line of `channel`, said at local time `at`. Does nothing when
  // the handle is unavailable or the switch is off; a full queue drops the line and
  // counts a "queue-full" failure. Never waits.
  void queue_line(std::string_view channel, std::string_view line,
                  std::chrono::local_seconds at) const;

  // True when every line queued before this call has been written (or there is no
  // writer); false when the flush cannot be queued (the queue is full), or the writer
  // does not confirm within `timeout`. Blocks the calling thread for at most `timeout`.
  [[nodiscard]] bool flush(std::chrono::nanoseconds timeout) const;

  // The enabled switch, shared with the settings control, which stores each new
  // channel-log setting into it; the next line sees it.
  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& enabled_cell() const noexcept {
    return enabled_;
  }
  [[nodiscard]] bool available() const noexcept { return producer_ != nullptr; }
  // Whether a line queued now would be taken: a writer runs and the switch is on. Lets a
  // producer skip building a line that would be dropped.
  [[nodiscard]] bool accepts_lines() const noexcept {
    return producer_ != nullptr && enabled_->load(std::memory_order_relaxed);
  }

private:
  ChannelLogWriter(std::shared_ptr<channel_log_detail::Producer> producer,
                   std::shared_ptr<std::atomic<bool>> enabled, ChannelLogFailureCount& failures)
      : producer_(std::move(producer)), enabled_(std::move(enabled)), failures_(&failures) {}

  std::shared_ptr<channel_log_detail::Producer> producer_; // null: unavailable
  std::shared_ptr<std::atomic<bool>> enabled_;
  ChannelLogFailureCount* failures_;
};

} // namespace kestrum
