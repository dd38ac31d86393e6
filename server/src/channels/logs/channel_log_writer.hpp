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
// Wake-ups come in batches, since a busy channel logs a line for every line said: a line
// queued on an event loop's thread (async/event_loop.hpp) wakes the writer when that
// loop's handler turn ends, or at once when wake_run lines are waiting; a line queued on
// any other thread, and a flush, wake it at once. The thread takes everything waiting in
// one look and writes each run of consecutive lines of one channel and day with one
// open and one write. A line waits for its wake-up in the queue itself, so the flush
// and the thread's end, which write everything queued, write it too.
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
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "async/detached_thread.hpp"
#include "channels/logs/channel_log_failures.hpp"

namespace kestrum {

namespace channel_log_detail {
struct Queue;
struct Producer;
} // namespace channel_log_detail

// What the writer thread does with a run of consecutive lines of one channel, all said on
// the day of `at` (the time of the first), in queue order; the real one is
// append_channel_log_lines over the writer's folder. Called on the writer thread only.
using ChannelLogRunSink =
    std::function<void(std::string_view channel, std::span<const std::string_view> lines,
                       std::chrono::local_seconds at)>;

class ChannelLogWriter {
public:
  static constexpr std::size_t queue_capacity = 1024;
  // Lines waiting that wake the writer without waiting for the turn's end: a long turn
  // must not fill the queue.
  static constexpr std::size_t wake_run = queue_capacity / 4;

  // Starts the writer thread over `folder` with the enabled switch set to `enabled`
  // (0 off, anything else on). Never fails: a thread that cannot be started gives an
  // unavailable handle.
  [[nodiscard]] static ChannelLogWriter start(std::filesystem::path folder, std::uint8_t enabled);

  // The same with the thread's run sink, thread starter and failure count given, so
  // that tests can hold the writer back, fail the start, and count from 0. `failures`
  // must outlive the writer thread.
  [[nodiscard]] static ChannelLogWriter start_with(ChannelLogRunSink sink, std::uint8_t enabled,
                                                   const DetachedThreadStarter& start_thread,
                                                   ChannelLogFailureCount& failures);

  // Queues one finished line of `channel`, said at local time `at`. Does nothing when
  // the handle is unavailable or the switch is off; a full queue drops the line and
  // counts a "queue-full" failure. Never waits; on an event loop it wakes the writer
  // itself only when wake_run lines are waiting.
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
