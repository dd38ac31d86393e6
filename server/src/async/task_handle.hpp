#pragma once

// TaskHandle<T>: one spawned task whose owner wants its result and the means to stop
// it (the serve body's administration server, metric worker, backup and port-mapping
// tasks), where a TaskGroup only stops a set of tasks it does not hear back from.
//
// spawn_task starts the coroutine on a new strand of the given executor (on an event loop,
// the loop's own executor: task_strand.hpp). The task's
// end is kept in the handle's shared state, so join() may be awaited more than once and
// a join that is itself cancelled loses nothing: a later join still gets the outcome.
// The outcome is the task's value, or a TaskFailure when the task was cancelled (it
// left an awaited operation with operation_aborted) or an exception escaped it; an
// escaping exception other than cancellation is a broken invariant and is logged once,
// "KESTRUM_TASK_FAILED task=<name> error=<what>".
//
// cancel() emits a terminal cancellation into the task on its strand; a task that has
// ended ignores it. Dropping every handle does not stop the task. Handles are cheap to
// copy and share one task; all members are thread-safe. T must be copyable (join hands
// out copies).

#include <exception>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/task_strand.hpp"
#include "async/watch_value.hpp"

namespace kestrum {

// Why a task has no value.
struct TaskFailure {
  bool cancelled = false;
  std::string what; // the escaping exception's text; empty when cancelled

  friend bool operator==(const TaskFailure&, const TaskFailure&) = default;
};

// "task was cancelled", or the exception's text.
[[nodiscard]] std::string error_text(const TaskFailure& failure);
// `Cancelled` or `Failed("<what>")`.
[[nodiscard]] std::string error_debug(const TaskFailure& failure);

template <class T>
using TaskOutcome = std::expected<T, TaskFailure>;

namespace task_handle_detail {

// Classifies an escaping exception; logs it unless it is the cancellation.
[[nodiscard]] TaskFailure classify_task_exception(std::string_view name, std::exception_ptr error);

template <class T>
struct Shared {
  explicit Shared(boost::asio::any_io_executor executor)
      : strand(make_task_strand(executor)) {}
  boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal signal;
  WatchValue<std::optional<TaskOutcome<T>>> outcome{std::nullopt};
};

// Starts `task` on `strand` with cancellation through `slot`; `done` gets what escaped it
// (null when it returned). One step for every task type: co_spawn and its completion
// are compiled once, not once per task type and file.
void spawn_erased(boost::asio::any_io_executor strand, boost::asio::cancellation_slot slot,
                  boost::asio::awaitable<void> task,
                  std::move_only_function<void(std::exception_ptr)> done);

// Runs `task` and keeps its value in the shared outcome; its frame is gone by then.
template <class T>
boost::asio::awaitable<void> keep_task_value(boost::asio::awaitable<T> task,
                                             std::shared_ptr<Shared<T>> shared) {
  T value = co_await std::move(task);
  shared->outcome.set(TaskOutcome<T>(std::move(value)));
}

} // namespace task_handle_detail

template <class T>
class TaskHandle {
public:
  explicit TaskHandle(std::shared_ptr<task_handle_detail::Shared<T>> shared)
      : shared_(std::move(shared)) {}

  // Stops the task with a terminal cancellation; no effect once it has ended.
  void cancel() const {
    boost::asio::dispatch(shared_->strand, [shared = shared_] {
      shared->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

  // Waits for the task's end and returns a copy of its outcome.
  boost::asio::awaitable<TaskOutcome<T>> join() const {
    auto subscription = shared_->outcome.subscribe(co_await boost::asio::this_coro::executor);
    for (;;) {
      if (auto outcome = subscription.current()) {
        co_return std::move(*outcome);
      }
      (void)co_await subscription.changed();
    }
  }

  // The outcome, when the task has ended.
  [[nodiscard]] std::optional<TaskOutcome<T>> outcome() const { return shared_->outcome.get(); }

  // The task's strand: work posted there runs after each step the task has begun.
  [[nodiscard]] boost::asio::any_io_executor executor() const { return shared_->strand; }

private:
  std::shared_ptr<task_handle_detail::Shared<T>> shared_;
};

// Starts `task` on a new strand of `executor`; `name` identifies it in the failure line.
template <class T>
[[nodiscard]] TaskHandle<T> spawn_task(boost::asio::any_io_executor executor, std::string_view name,
                                       boost::asio::awaitable<T> task) {
  auto shared = std::make_shared<task_handle_detail::Shared<T>>(std::move(executor));
  std::move_only_function<void(std::exception_ptr)> on_done =
      [shared, name = std::string(name)](std::exception_ptr error) {
        if (error) {
          shared->outcome.set(TaskOutcome<T>(
              std::unexpected(task_handle_detail::classify_task_exception(name, error))));
        } else if constexpr (std::is_void_v<T>) {
          shared->outcome.set(TaskOutcome<T>());
        }
      };
  if constexpr (std::is_void_v<T>) {
    task_handle_detail::spawn_erased(shared->strand, shared->signal.slot(), std::move(task),
                                     std::move(on_done));
  } else {
    task_handle_detail::spawn_erased(shared->strand, shared->signal.slot(),
                                     task_handle_detail::keep_task_value(std::move(task), shared),
                                     std::move(on_done));
  }
  return TaskHandle<T>(std::move(shared));
}

// Starts `task` on `executor` with nothing waiting for its end, cancelled through `slot`
// when one is given; what escapes it is dropped, as Asio's `detached` does. One step, so
// that co_spawn is compiled here and not again in every file that starts such a task.
void spawn_detached(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                    boost::asio::cancellation_slot slot = {});

// The same, cancelled through `signal`, which is kept alive until the task has ended: the
// task's cancellation state lives in the signal's slot until then.
void spawn_detached(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                    std::shared_ptr<boost::asio::cancellation_signal> signal);

} // namespace kestrum
