/*
 * Runs child coroutines and queues how each one ended for the owner to collect. A task's record
 * sits in an intrusive list from its spawn until its completion handler unlinks it, queues the
 * classified end and rings the bell. The owner takes ends in order, and the count of unreaped
 * tasks falls only then. List, queue and count share one mutex, and each record keeps the shared
 * state alive, so a task may finish after the set is gone.
 */
#include "async/task_set.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "async/task_strand.hpp"
#include "core/diagnostic_line.hpp"

namespace kestrum {

namespace asio = boost::asio;

struct TaskSet::Shared {
  // One started task, in one allocation with its cancellation signal, linked into the
  // set's list of running tasks (under `mutex`) from its spawn until its end.
  struct Running : std::enable_shared_from_this<Running> {
    Running(std::shared_ptr<Shared> set, asio::any_io_executor on, std::string_view task_name)
        : owner(std::move(set)), strand(std::move(on)), name(task_name) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    // A task whose completion never ran (its loop was destroyed first) leaves the list
    // here; abort_all skips a record whose destruction has begun.
    ~Running() {
      std::lock_guard lock(owner->mutex);
      owner->unlink(*this);
    }

    const std::shared_ptr<Shared> owner;
    const asio::any_io_executor strand;
    asio::cancellation_signal signal;
    const std::string_view name;
    Running* previous = nullptr;
    Running* next = nullptr;
    bool linked = false;
  };

  // own_bell is declared before bell, so it tests `given` before the move empties it. With no bell
  // given, both name the new one, so finish() has a bell to ring.
  explicit Shared(asio::any_io_executor executor, std::shared_ptr<WakeBell> given)
      : own_bell(given ? nullptr : std::make_shared<WakeBell>(executor)),
        bell(given ? std::move(given) : own_bell) {}

  std::shared_ptr<WakeBell> own_bell;
  std::shared_ptr<WakeBell> bell;
  mutable std::mutex mutex;
  Running* first = nullptr; // the running tasks, newest first
  std::deque<TaskEnd> ends;
  std::size_t unreaped = 0;

  // With A at the head, linking B sets B.next to A, A.previous to B and first to B. The caller
  // holds the mutex.
  void link(Running& task) {
    task.next = first;
    if (first != nullptr) {
      first->previous = &task;
    }
    first = &task;
    task.linked = true;
  }

  // A null previous marks the head. From C, B, A, removing B joins C to A, and removing C then
  // moves first to A. The linked flag makes a second call do nothing, as when ~Running follows
  // finish().
  void unlink(Running& task) {
    if (!task.linked) {
      return;
    }
    (task.previous != nullptr ? task.previous->next : first) = task.next;
    if (task.next != nullptr) {
      task.next->previous = task.previous;
    }
    task.previous = task.next = nullptr;
    task.linked = false;
  }

  void finish(Running& task, TaskEnd end) {
    {
      std::lock_guard lock(mutex);
      unlink(task);
      ends.push_back(end);
    }
    // Rung after the end is queued and the mutex released, so a woken owner can find the end
    // without waiting for this lock.
    bell->ring();
  }
};

namespace {

TaskEnd classify_end(std::string_view name, std::exception_ptr error) {
  if (!error) {
    return TaskEnd::Normal;
  }
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      return TaskEnd::Cancelled;
    }
    what = e.what();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  DiagnosticLine("KESTRUM_TASK_FAILED").field("task", name).field("error", what).emit();
  return TaskEnd::Panicked;
}

} // namespace

TaskSet::TaskSet(asio::any_io_executor executor, std::shared_ptr<WakeBell> bell)
    : executor_(executor), shared_(std::make_shared<Shared>(executor, std::move(bell))) {}

TaskSet::~TaskSet() { abort_all(); }

void TaskSet::abort_all() {
  // These strong references outlive the lock block on purpose: dropping the last one runs
  // ~Running, which takes the same mutex.
  std::vector<std::shared_ptr<Shared::Running>> running;
  {
    std::lock_guard lock(shared_->mutex);
    for (Shared::Running* task = shared_->first; task != nullptr; task = task->next) {
      if (std::shared_ptr<Shared::Running> held = task->weak_from_this().lock()) {
        running.push_back(std::move(held));
      }
    }
  }
  for (auto& task : running) {
    asio::dispatch(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
  }
}

void TaskSet::spawn(std::string_view name, asio::awaitable<void> task) {
  spawn_on(make_task_strand(executor_), name, std::move(task));
}

void TaskSet::spawn_on(const asio::any_io_executor& strand, std::string_view name,
                       asio::awaitable<void> task) {
  auto running = std::make_shared<Shared::Running>(shared_, strand, name);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->link(*running);
    ++shared_->unreaped;
  }
  // Read before `running` is moved into the handler, which then holds the record and its signal
  // until the task ends.
  const asio::cancellation_slot slot = running->signal.slot();
  auto on_done = [running = std::move(running)](std::exception_ptr error) {
    running->owner->finish(*running, classify_end(running->name, error));
  };
  asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(slot, std::move(on_done)));
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->unreaped;
}

std::optional<TaskEnd> TaskSet::try_reap() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->ends.empty()) {
    return std::nullopt;
  }
  const TaskEnd end = shared_->ends.front();
  shared_->ends.pop_front();
  --shared_->unreaped;
  return end;
}

// With Normal, Cancelled, Normal queued, the first is dropped, Cancelled is returned and the last
// Normal stays for a later call.
std::optional<TaskEnd> TaskSet::reap_finished() {
  while (auto end = try_reap()) {
    if (*end != TaskEnd::Normal) {
      return end;
    }
  }
  return std::nullopt;
}

asio::awaitable<TaskEnd> TaskSet::next_end() {
  for (;;) {
    if (auto end = try_reap()) {
      co_return *end;
    }
    // A bell supplied by the owner may be rung for other reasons, so each wake-up looks at the
    // queue again.
    co_await shared_->bell->wait();
  }
}

} // namespace kestrum
