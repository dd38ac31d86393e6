#pragma once

// TaskSet: the child tasks of one activity (the connections of an accept loop, the
// session events of an executor), whose owner hears back how each one ended.
//
// spawn() starts a coroutine on a new strand of the set's executor (on an event loop, the
// loop's own executor: task_strand.hpp). When a task ends its end is queued in the set
// and the set's bell (if any) is rung; the owner takes ends
// with try_reap() without waiting, or waits for the next one with next_end(). An end is
// Normal, Cancelled (the task left an awaited operation with operation_aborted, as a
// cancelled task does) or Panicked (any other exception escaped it, logged once as
// "KESTRUM_TASK_FAILED task=<name> error=<what>"). size() counts the tasks whose end
// has not been taken yet.
//
// Dropping the set aborts every task still running: a terminal cancellation is emitted
// into each on its own strand. Aborted tasks finish on their own afterwards (they hold
// the set's shared state, never the set). The set itself belongs to one task; ring and
// end queueing are thread-safe.
//
// A task's name is kept as the view given (it names the task in the failure line), so
// it must be text that outlives the task: a string literal.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/wake_bell.hpp"

namespace kestrum {

enum class TaskEnd : std::uint8_t { Normal, Cancelled, Panicked };

class TaskSet {
public:
  // Tasks run on new strands of `executor` (pass an I/O context's executor, not a
  // strand, or every task would share that strand). `bell` is rung at every task end.
  TaskSet(boost::asio::any_io_executor executor, std::shared_ptr<WakeBell> bell = nullptr);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(std::string_view name, boost::asio::awaitable<void> task);
  // The same on `executor` itself instead of a new strand: started on it at once when
  // the caller runs there (until the task first waits), so a task that never waits costs
  // no hand-over to another thread. `executor` should be a strand.
  void spawn_on(const boost::asio::any_io_executor& executor, std::string_view name,
                boost::asio::awaitable<void> task);

  // Tasks started and not yet reaped (running, or ended with the end not yet taken).
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const { return size() == 0; }

  // The end of one finished task, oldest first; none when no end is waiting.
  [[nodiscard]] std::optional<TaskEnd> try_reap();

  // Takes every waiting end; the first abnormal one is returned at once (later ends
  // stay queued), none when all waiting ends were normal.
  [[nodiscard]] std::optional<TaskEnd> reap_finished();

  // Waits for the next end and takes it. The set must not be empty.
  boost::asio::awaitable<TaskEnd> next_end();

  // Emits a terminal cancellation into every running task now.
  void abort_all();

private:
  struct Shared;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
};

} // namespace kestrum
