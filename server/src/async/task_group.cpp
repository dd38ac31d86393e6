/*
 * Starts coroutines on their strands and records each in a mutex-guarded map that the group shares
 * with the completion handlers, so a handler can still run after the group is gone. A handler logs
 * an escaped exception and erases its task's entry. Shutdown sets a flag that refuses new starts,
 * sends a terminal cancellation to each task's strand, then waits for a bell or the deadline,
 * whichever comes first. The handler that empties the map rings that bell.
 */
#include "async/task_group.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "async/race.hpp"
#include "core/diagnostic_line.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

// A task that was cancelled may end by the operation_aborted exception that an
// awaited operation throws; that is its normal way out, not a failure.
void log_task_failure(std::string_view name, std::exception_ptr error) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      return;
    }
    what = e.what();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  DiagnosticLine("KESTRUM_TASK_FAILED").field("task", name).field("error", what).emit();
}

} // namespace

struct TaskGroup::Shared {
  struct Entry {
    Strand strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };

  std::mutex mutex;
  std::unordered_map<std::uint64_t, Entry> tasks;
  std::uint64_t next_id = 0;
  bool stopping = false;
  // Rung when the last task ends during shutdown. Buffered, so a task that ends
  // before shutdown() starts waiting is not missed.
  using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::shared_ptr<Bell> drained;
};

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : executor_(std::move(executor)), shared_(std::make_shared<Shared>()) {}

TaskGroup::~TaskGroup() {
  // Tasks hold the shared state, not the group; a group dropped without shutdown
  // still cancels what it started.
  std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;
  for (auto& [id, entry] : shared_->tasks) {
    // The emit goes to the task's strand because a cancellation_signal must not be used from two
    // threads at once. The captured pointer keeps the signal alive if the entry is erased first.
    asio::dispatch(entry.strand, [signal = entry.signal] {
      signal->emit(asio::cancellation_type::terminal);
    });
  }
}

bool TaskGroup::start(std::string_view name, Strand strand, asio::awaitable<void> task) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id = 0;
  {
    // Registered before co_spawn, because the task may end on another thread before that call
    // returns and its handler must find the entry to erase.
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) {
      return false;
    }
    id = shared_->next_id++;
    shared_->tasks.emplace(id, Shared::Entry{strand, signal});
  }
  auto on_done = [shared = shared_, id, name = std::string(name), signal](std::exception_ptr error) {
    if (error) {
      log_task_failure(name, error);
    }
    // The bell is copied under the lock and rung after it is released. It is null unless a
    // shutdown is waiting, and then nothing is rung.
    std::shared_ptr<Shared::Bell> drained;
    {
      std::lock_guard lock(shared->mutex);
      shared->tasks.erase(id);
      if (shared->tasks.empty()) {
        drained = shared->drained;
      }
    }
    if (drained) {
      (void)drained->try_send(boost::system::error_code{});
    }
  };
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), std::move(on_done)));
  return true;
}

asio::awaitable<bool> TaskGroup::shutdown(std::chrono::milliseconds deadline) {
  using namespace kestrum::race_operators;
  const auto executor = co_await asio::this_coro::executor;
  auto bell = std::make_shared<Shared::Bell>(executor, 1);
  {
    // Emptiness is checked and the bell stored under one lock, so the last task has either left
    // before the check or finds the bell when it leaves.
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    if (shared_->tasks.empty()) {
      co_return true;
    }
    shared_->drained = bell;
    for (auto& [id, entry] : shared_->tasks) {
      asio::dispatch(entry.strand, [signal = entry.signal] {
        signal->emit(asio::cancellation_type::terminal);
      });
    }
  }
  asio::steady_timer timer(executor, deadline);
  (void)co_await (bell->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The map decides the answer, not the race: a task that ended just as the timer fired still
  // counts. With the bell removed, stragglers ring nothing.
  std::lock_guard lock(shared_->mutex);
  shared_->drained.reset();
  co_return shared_->tasks.empty();
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->tasks.size();
}

} // namespace kestrum
