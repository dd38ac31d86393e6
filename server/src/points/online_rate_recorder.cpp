/*
 * Producers push events into a bounded queue, and one coroutine takes them out and runs the
 * database work on the blocking pool. It awaits each job before taking the next event, which keeps
 * the updates in queue order. The recorder and the coroutine share ownership of the queue and the
 * closing flag, so either may end first. Open rates of an earlier run are closed before the
 * coroutine starts.
 */
#include "points/online_rate_recorder.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "async/bounded_queue.hpp"
#include "async/task_handle.hpp"
#include "core/diagnostic_line.hpp"
#include "core/unix_time.hpp"
#include "encoding/unicode_case.hpp"
#include "persistence/accounts/online_rate_changes.hpp"

namespace kestrum {
namespace {

void online_rate_degraded(std::string_view error_id, std::string_view error) {
  DiagnosticLine("KESTRUM_ONLINE_RATE_DEGRADED").field("error_id", error_id).field("error", error).emit();
}

// What the recorder and its task share. A recorder going away sets `closing` and queues
// an empty event (no producer submits one), which wakes a task waiting for work; when
// the queue is full the task is busy and sees the flag before it waits again.
struct RecorderState {
  RecorderState(boost::asio::any_io_executor executor, std::size_t capacity)
      : queue(std::move(executor), capacity) {}
  BoundedQueue<OnlineRateEvent> queue;
  std::atomic<bool> closing{false};
};

class QueuedOnlineRateRecorder final : public OnlineRateRecorder {
public:
  explicit QueuedOnlineRateRecorder(std::shared_ptr<RecorderState> state)
      : state_(std::move(state)) {}
  ~QueuedOnlineRateRecorder() override {
    // The flag must be set before the wake-up event is queued. In the other order the task could
    // take the empty event, still find the flag unset and wait forever.
    state_->closing.store(true);
    (void)state_->queue.try_push(OnlineRateEvent{});
  }
  // Not copyable, since destroying one copy would close the shared state under the other.
  QueuedOnlineRateRecorder(const QueuedOnlineRateRecorder&) = delete;
  QueuedOnlineRateRecorder& operator=(const QueuedOnlineRateRecorder&) = delete;

  bool try_submit(OnlineRateEvent event) override {
    return state_->queue.try_push(std::move(event));
  }

private:
  std::shared_ptr<RecorderState> state_;
};

// Caps the value at the largest signed 64-bit number, as a larger one would turn negative in the
// cast.
std::int64_t event_seconds(std::uint64_t seconds) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(seconds, std::numeric_limits<std::int64_t>::max()));
}

// The names of one event, each in its own transaction; the failures as text, in order.
std::vector<std::string> record_event(const Database& database, const OnlineRateEvent& event) {
  std::vector<std::string> failures;
  auto connection = database.open_connection();
  if (!connection) {
    // Repeats the connection error once per name, so three names that went unrecorded give three
    // failures.
    failures.assign(event.names.size(), error_text(connection.error()));
    return failures;
  }
  // A name that fails does not keep the ones after it from being recorded.
  for (const std::string& name : event.names) {
    auto recorded = record_online_rate_change_by_name(
        *connection, encoding::unicode_lowercase(name), event.online, event_seconds(event.unix_seconds));
    if (!recorded) {
      failures.push_back(error_text(recorded.error()));
    }
  }
  return failures;
}

boost::asio::awaitable<void> run_online_rate_record_task(std::shared_ptr<RecorderState> state,
                                                         Database database, BlockingPool& pool) {
  for (;;) {
    std::optional<OnlineRateEvent> event;
    // After closing, try_pop drains what is left without waiting. With two events still queued,
    // both are recorded, the empty one is skipped, and the next try_pop finds nothing and ends the
    // task.
    if (state->closing.load()) {
      event = state->queue.try_pop();
    } else {
      event = co_await state->queue.pop();
    }
    if (!event) {
      co_return;
    }
    if (event->names.empty()) {
      continue;
    }
    // `database` can be captured by reference because it lives in the coroutine frame, which stays
    // suspended here until the job is done.
    auto job = [&database, event = std::move(*event)] { return record_event(database, event); };
    std::vector<std::string> failures;
    try {
      failures = co_await pool.run(std::move(job));
    } catch (const std::exception& error) {
      // Gives up this event only; the loop goes on with the next one.
      online_rate_degraded("record-join", error.what());
      continue;
    }
    for (const std::string& failure : failures) {
      online_rate_degraded("record", failure);
    }
  }
}

} // namespace

// The event is moved into the call, so a refused one is lost and not tried again.
void submit_online_rate_event(OnlineRateRecorder& recorder, OnlineRateEvent event) {
  if (!recorder.try_submit(std::move(event))) {
    DiagnosticLine("KESTRUM_ONLINE_RATE_DEGRADED").field("error_id", "queue-full").emit();
  }
}

std::shared_ptr<OnlineRateRecorder>
start_online_rate_recorder(Database database, std::size_t capacity,
                           boost::asio::any_io_executor executor, BlockingPool& pool) {
  // The close runs on the calling thread before the task exists; run later, it could also close
  // rates that the task had just opened.
  auto connection = database.open_connection();
  std::expected<std::uint64_t, AccountStoreError> closed =
      connection ? close_open_online_rates(*connection, unix_time_now_secs())
                 : std::expected<std::uint64_t, AccountStoreError>(std::unexpected(connection.error()));
  if (!closed) {
    online_rate_degraded("close-interrupted", error_text(closed.error()));
    return nullptr;
  }
  if (*closed != 0) {
    DiagnosticLine("KESTRUM_ONLINE_RATE_CLOSED").field("rows", *closed).emit();
  }
  // `executor` is copied here because spawn_task below still needs it.
  auto state = std::make_shared<RecorderState>(executor, capacity);
  auto task = run_online_rate_record_task(state, std::move(database), pool);
  (void)spawn_task(std::move(executor), "online-rate-recorder", std::move(task));
  // Releasing the last reference to this recorder runs its destructor, which tells the task to
  // finish.
  return std::make_shared<QueuedOnlineRateRecorder>(std::move(state));
}

} // namespace kestrum
