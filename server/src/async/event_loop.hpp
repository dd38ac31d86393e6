#pragma once

// EventLoop: one single-threaded I/O context and the thread that runs it. The server
// runs one loop per processor it may use (startup/serve_runtime.hpp); a connection lives
// on one loop for its whole life, so its reads, writes, timers and session work never
// meet another thread on the way.
//
// Because only the loop's own thread runs its handlers, a task on a loop needs no strand:
// make_task_strand (task_strand.hpp) hands out the loop's executor itself, and tasks on
// one loop share it. Work for a task on another loop crosses through that loop's
// LoopWakeQueue (loop_wake_queue.hpp), which the loop's context holds.
//
// Lifetime: start() runs the thread; the context keeps running while idle until stop().
// join() waits for the thread to end; the destructor stops and joins, then destroys the
// context, which drops its pending handlers and suspended tasks without running them
// (shut_down_context does that part alone).
// start, stop and join are called by the owner's one thread; executor() and context()
// may be used from any thread.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "async/loop_wake_queue.hpp"

namespace kestrum {

class EventLoop {
public:
  // A loop numbered `index` (its thread's name says it), not yet running.
  explicit EventLoop(std::size_t index);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts the loop's thread; the error is the display text of the failure.
  [[nodiscard]] std::expected<void, std::string> start();
  // Makes the context return from run: the thread ends after the handler it runs.
  void stop();
  void join();
  // Destroys the pending handlers and suspended tasks of a stopped and joined loop
  // without running them, as its destructor would, while the context itself stays (so a
  // task of another loop destroyed later may still reach it). The owner of several loops
  // calls this on all of them before destroying any.
  void shut_down_context();

  [[nodiscard]] boost::asio::io_context& context() noexcept { return io_; }
  [[nodiscard]] boost::asio::any_io_executor executor() noexcept { return io_.get_executor(); }
  [[nodiscard]] std::size_t index() const noexcept { return index_; }
  [[nodiscard]] LoopWakeQueue& wake_queue() noexcept { return *wake_queue_; }

private:
  // The context of a loop: concurrency hint 1 (one thread runs it, so Asio's scheduler
  // takes its own thread's fast path).
  class Context : public boost::asio::io_context {
  public:
    Context() : boost::asio::io_context(1) {}
    void shut_down() { shutdown(); }
  };

  std::size_t index_;
  Context io_;
  LoopWakeQueue* wake_queue_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// Whether `context` is the context of an EventLoop (only its own thread runs handlers).
[[nodiscard]] bool is_event_loop_context(const boost::asio::execution_context& context) noexcept;

} // namespace kestrum
