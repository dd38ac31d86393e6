// The session registry's cleanup retry worker: a dedicated thread that retries removals
// which could not get lifecycle capacity, and its wake queue of capacity 1.

#include "registry/session_cleanup_retry.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <random>
#include <system_error>

#include "async/thread_name.hpp"
#include "registry/session_registry.hpp"
#include "registry/session_registry_end.hpp"

namespace kestrum {

// A blocking queue of capacity 1 whose messages carry nothing. The worker is its one
// receiver; once the receiver is gone, offers report the queue disconnected.
class CleanupWakeQueue {
public:
  enum class Offer : std::uint8_t { Queued, Full, Disconnected };

  // Full is as good as Queued for the caller: the message already pending will wake the worker,
  // and messages carry nothing that could differ.
  Offer offer() {
    const std::lock_guard lock(mutex_);
    if (!receiver_alive_) {
      return Offer::Disconnected;
    }
    if (pending_) {
      return Offer::Full;
    }
    pending_ = true;
    condition_.notify_one();
    return Offer::Queued;
  }

  // Waits up to `limit` for a message (none: no limit); true when one was taken.
  bool wait(std::optional<std::chrono::nanoseconds> limit) {
    std::unique_lock lock(mutex_);
    // Testing the flag, not the notification, keeps an offer made while the worker is busy: its
    // next wait returns at once.
    const auto ready = [this] { return pending_; };
    if (limit) {
      condition_.wait_for(lock, *limit, ready);
    } else {
      condition_.wait(lock, ready);
    }
    return std::exchange(pending_, false);
  }

  void close_receiver() {
    const std::lock_guard lock(mutex_);
    receiver_alive_ = false;
  }

private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool pending_ = false;
  bool receiver_alive_ = true;
};

namespace {

std::uint16_t jitter_random() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return static_cast<std::uint16_t>(engine());
}

} // namespace

CleanupRetryBackoff cleanup_retry_backoff(std::chrono::nanoseconds delay,
                                          std::uint16_t random16) noexcept {
  using std::chrono::nanoseconds;
  const nanoseconds cap = kCleanupRetryMaxDelay;
  // The comparison comes before the doubling because signed overflow in delay * 2 would be
  // undefined.
  const nanoseconds doubled =
      delay.count() > std::numeric_limits<nanoseconds::rep>::max() / 2 ? cap : delay * 2;
  const nanoseconds next = std::min(doubled, cap);
  const auto d = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(next).count());
  const std::uint64_t spread = std::max<std::uint64_t>(d / 5, 1);
  // After a failed 8 s delay, d = 16000 and spread = 3200; random16 = 5000 gives 16000 - 1600 +
  // 1800 = 16200 ms. At d = 60000 the sum can reach 65999, which the clamp cuts to 60000.
  const std::uint64_t wait_ms = std::clamp<std::uint64_t>(d - d / 10 + random16 % spread, 1'000, 60'000);
  return {next, std::chrono::milliseconds(wait_ms)};
}

SessionRegistry::~SessionRegistry() { stop_cleanup_retry_worker(); }

std::expected<void, SessionRegistryError> SessionRegistry::start_cleanup_retry_worker() {
  const std::lock_guard worker_lock(worker_mutex_);
  if (cleanup_stopped_.load()) {
    return std::unexpected(SessionRegistryError::CleanupWorkerUnavailable);
  }
  // worker_finished_ is set only once a thread has started, so joinable() must be tested first.
  if (worker_thread_.joinable() && !worker_finished_->load()) {
    return {};
  }
  if (worker_thread_.joinable()) {
    worker_thread_.join();
    const std::lock_guard wake_lock(wake_mutex_);
    wake_sender_.reset();
  }
  std::weak_ptr<SessionRegistry> weak = weak_from_this();
  // Expired when no shared_ptr owns the registry; a worker could then never lock it.
  if (weak.expired()) {
    return std::unexpected(SessionRegistryError::CleanupWorkerUnavailable);
  }
  auto wake = std::make_shared<CleanupWakeQueue>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    worker_thread_ = std::thread([weak = std::move(weak), wake, finished] {
      set_current_thread_name("kestrum-cleanup-retry");
      for (;;) {
        std::optional<std::chrono::nanoseconds> wait;
        {
          // The strong reference lives for one round only, never across a wait.
          const std::shared_ptr<SessionRegistry> registry = weak.lock();
          if (!registry || registry->cleanup_stopped_.load()) {
            break;
          }
          wait = registry->cleanup_retry_round();
        }
        // Zero means an attempt was just made; another entry may be due, so the next round follows
        // without a sleep.
        if (wait && *wait == std::chrono::nanoseconds::zero()) {
          continue;
        }
        (void)wake->wait(wait);
      }
      wake->close_receiver();
      finished->store(true);
    });
  } catch (const std::system_error&) {
    return std::unexpected(SessionRegistryError::CleanupWorkerUnavailable);
  }
  worker_finished_ = std::move(finished);
  const std::lock_guard wake_lock(wake_mutex_);
  wake_sender_ = std::move(wake);
  return {};
}

std::expected<void, SessionRegistryError>
SessionRegistry::enqueue_cleanup_retry(const SessionHandle& handle) {
  if (auto started = start_cleanup_retry_worker(); !started) {
    return started;
  }
  std::shared_ptr<CleanupWakeQueue> wake;
  {
    const std::lock_guard worker_lock(worker_mutex_);
    // The mutex was free since the start call returned, so a stop or the worker's exit may have
    // come between.
    if (cleanup_stopped_.load() || !worker_thread_.joinable() || worker_finished_->load()) {
      return std::unexpected(SessionRegistryError::CleanupWorkerUnavailable);
    }
    {
      const std::lock_guard wake_lock(wake_mutex_);
      wake = wake_sender_;
    }
    const std::lock_guard map_lock(retry_map_mutex_);
    const auto now = clock_->monotonic_now();
    // A handle already waiting keeps its delay and due time, so a repeated enqueue does not
    // restart its back-off. The entry goes in before the offer so that the woken worker finds it.
    cleanup_retries_.try_emplace(
        handle, CleanupRetryEntry{kCleanupRetryFirstDelay, now + kCleanupRetryFirstDelay, true});
  }
  if (!wake || wake->offer() == CleanupWakeQueue::Offer::Disconnected) {
    const std::lock_guard map_lock(retry_map_mutex_);
    cleanup_retries_.erase(handle);
    return std::unexpected(SessionRegistryError::CleanupWorkerUnavailable);
  }
  return {};
}

void SessionRegistry::stop_cleanup_retry_worker() {
  std::shared_ptr<CleanupWakeQueue> wake;
  std::thread worker;
  {
    const std::lock_guard worker_lock(worker_mutex_);
    // Start and enqueue test this flag under the same mutex, so no worker starts once it is set.
    // The thread is moved out and joined after unlocking; a second stop finds nothing to join.
    cleanup_stopped_.store(true);
    {
      const std::lock_guard wake_lock(wake_mutex_);
      wake = wake_sender_;
    }
    worker = std::move(worker_thread_);
  }
  // Ends a wait that may have no limit, so that the worker comes to test the flag.
  if (wake) {
    (void)wake->offer();
  }
  if (!worker.joinable()) {
    return;
  }
  // The worker's strong reference can be the last one, and the destructor then runs on the worker,
  // which cannot join itself. Detached, it takes the pending wake, fails to lock the registry and
  // leaves its loop.
  if (worker.get_id() == std::this_thread::get_id()) {
    worker.detach();
  } else {
    worker.join();
  }
}

// Makes at most one attempt and tells the worker how long to sleep: no limit for an empty map, the
// time left when nothing is due (due at 5 s, now 3 s: 2 s), zero after an attempt.
std::optional<std::chrono::nanoseconds> SessionRegistry::cleanup_retry_round() {
  SessionHandle handle;
  bool emit_event = true;
  {
    const std::lock_guard map_lock(retry_map_mutex_);
    if (cleanup_retries_.empty()) {
      return std::nullopt;
    }
    const auto earliest = std::min_element(
        cleanup_retries_.begin(), cleanup_retries_.end(),
        [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
    const auto now = clock_->monotonic_now();
    if (now < earliest->second.due) {
      return earliest->second.due - now;
    }
    handle = earliest->first;
    emit_event = earliest->second.emit_event;
  }
  // Runs without retry_map_mutex_, so enqueuing can go on meanwhile. The map may change, hence the
  // copied handle and the second lookup.
  const bool done = retry_cleanup(handle, emit_event);
  const std::lock_guard map_lock(retry_map_mutex_);
  if (const auto found = cleanup_retries_.find(handle); found != cleanup_retries_.end()) {
    if (done) {
      cleanup_retries_.erase(found);
    } else {
      const CleanupRetryBackoff next = cleanup_retry_backoff(found->second.delay, jitter_random());
      found->second.delay = next.delay;
      found->second.due = clock_->monotonic_now() + next.wait;
    }
  }
  return std::chrono::nanoseconds::zero();
}

// An error from begin_removal gives false, which keeps the entry for a later attempt; success
// without a record means there is nothing to finish and counts as done.
bool SessionRegistry::retry_cleanup(const SessionHandle& handle, bool emit_event) {
  auto record = begin_removal(handle, true, emit_event);
  if (!record) {
    return false;
  }
  if (!*record) {
    return true;
  }
  const auto lifecycle = lock_lifecycle();
  // Comes before finish_removal, which is handed the record by move.
  carry_transfer_totals(handle, **record);
  finish_removal(handle, std::move(**record));
  return true;
}

} // namespace kestrum
