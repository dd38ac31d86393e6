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
  struct Running {
    asio::any_io_executor strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };

  explicit Shared(asio::any_io_executor executor, std::shared_ptr<WakeBell> given)
      : own_bell(given ? nullptr : std::make_shared<WakeBell>(executor)),
        bell(given ? std::move(given) : own_bell) {}

  std::shared_ptr<WakeBell> own_bell;
  std::shared_ptr<WakeBell> bell;
  mutable std::mutex mutex;
  std::unordered_map<std::uint64_t, Running> running;
  std::deque<TaskEnd> ends;
  std::uint64_t next_id = 0;
  std::size_t unreaped = 0;

  void finish(std::uint64_t id, TaskEnd end) {
    {
      std::lock_guard lock(mutex);
      running.erase(id);
      ends.push_back(end);
    }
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
  std::vector<Shared::Running> running;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& [id, entry] : shared_->running) {
      running.push_back(entry);
    }
  }
  for (auto& entry : running) {
    asio::dispatch(entry.strand, [signal = entry.signal] {
      signal->emit(asio::cancellation_type::terminal);
    });
  }
}

void TaskSet::spawn(std::string_view name, asio::awaitable<void> task) {
  spawn_on(make_task_strand(executor_), name, std::move(task));
}

void TaskSet::spawn_on(const asio::any_io_executor& strand, std::string_view name,
                       asio::awaitable<void> task) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(shared_->mutex);
    id = shared_->next_id++;
    shared_->running.emplace(id, Shared::Running{strand, signal});
    ++shared_->unreaped;
  }
  auto on_done = [shared = shared_, id, name = std::string(name), signal](std::exception_ptr error) {
    shared->finish(id, classify_end(name, error));
  };
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), std::move(on_done)));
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
    co_await shared_->bell->wait();
  }
}

} // namespace kestrum
