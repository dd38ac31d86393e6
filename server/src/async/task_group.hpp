#pragma once

// TaskGroup: the set of long-lived asynchronous tasks that one owner started (the
// connections of a listener, the peers of a supervisor), so that the owner can stop
// them all.
//
// Each task runs on its own strand (on an event loop, the loop's own executor:
// task_strand.hpp). An exception escaping a task is a broken
// invariant: it is caught where the task was spawned and logged once
// ("KESTRUM_TASK_FAILED task=<name> error=<what>"), and the task ends; the process
// goes on. The operation_aborted error by which a cancelled task leaves its awaited
// operation is a normal end and is not logged. shutdown() emits a terminal cancellation into every running task (on the
// task's strand) and waits until they have all ended or the deadline passes; tasks
// spawned after shutdown began are refused. Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "async/task_strand.hpp"

namespace kestrum {

class TaskGroup {
public:
  explicit TaskGroup(boost::asio::any_io_executor executor);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the coroutine made by `make_task(strand)` on a new strand of the group's
  // executor. The factory receives the strand so the task can create its I/O objects
  // on it. False (nothing started) once shutdown has begun.
  template <class MakeTask>
  bool spawn(std::string_view name, MakeTask&& make_task);
  // The same on a new strand of `executor` instead of the group's.
  template <class MakeTask>
  bool spawn_on(const boost::asio::any_io_executor& executor, std::string_view name,
                MakeTask&& make_task);

  // Cancels every task and waits for them to end, up to `deadline`. True when all
  // ended in time.
  boost::asio::awaitable<bool> shutdown(std::chrono::milliseconds deadline);

  [[nodiscard]] std::size_t running() const;

private:
  struct Shared;
  using Strand = boost::asio::any_io_executor;
  bool start(std::string_view name, Strand strand, boost::asio::awaitable<void> task);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
};

template <class MakeTask>
bool TaskGroup::spawn(std::string_view name, MakeTask&& make_task) {
  return spawn_on(executor_, name, std::forward<MakeTask>(make_task));
}

template <class MakeTask>
bool TaskGroup::spawn_on(const boost::asio::any_io_executor& executor, std::string_view name,
                         MakeTask&& make_task) {
  auto strand = make_task_strand(executor);
  return start(name, strand, make_task(strand));
}

} // namespace kestrum
