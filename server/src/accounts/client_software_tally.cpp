/*
 * Collects program names from logins and writes them to the database in batches. count fills the
 * waiting list and plans at most one pool job, write_planned, which drains it; write_waiting
 * drains it at once on the caller's thread. Both take write_mutex_ before mutex_, and mutex_ is
 * not held during a database write, so counting goes on meanwhile.
 */
#include "accounts/client_software_tally.hpp"

#include <utility>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "persistence/activity/client_software_stats.hpp"

namespace kestrum {

ClientSoftwareTally::ClientSoftwareTally(BlockingPool& pool, Database database)
    : pool_(&pool), database_(std::move(database)) {}

// A planned job holds a shared pointer to the tally, so none is left when this runs.
ClientSoftwareTally::~ClientSoftwareTally() { (void)write_waiting(); }

void ClientSoftwareTally::count(std::string_view client_software) {
  bool plan = false;
  {
    const std::lock_guard lock(mutex_);
    waiting_.emplace_back(client_software);
    // exchange returns the old mark: the first count gets false and plans, and later ones get true
    // and only add their name.
    plan = !std::exchange(write_planned_, true);
  }
  if (plan && !pool_->post([self = shared_from_this()] { self->write_planned(); })) {
    // The pool is stopping: the counts wait for the destructor.
    const std::lock_guard lock(mutex_);
    write_planned_ = false;
  }
}

std::expected<void, AccountStoreError> ClientSoftwareTally::write_waiting() {
  {
    const std::lock_guard lock(mutex_);
    hurry_ = true;
  }
  hurried_.notify_all();
  // Waiting here lets a batch already taken from the list finish first, as its counts are no
  // longer in waiting_.
  const std::lock_guard writing(write_mutex_);
  std::vector<std::string> batch;
  {
    const std::lock_guard lock(mutex_);
    batch.swap(waiting_);
    hurry_ = false;
  }
  return write_batch(std::move(batch));
}

void ClientSoftwareTally::write_planned() {
  {
    // Counts that come meanwhile join this write. A sleeping pool thread costs nothing,
    // and the pool takes another for other work.
    std::unique_lock lock(mutex_);
    (void)hurried_.wait_for(lock, kTallyWriteDelay, [this] { return hurry_; });
  }
  const std::lock_guard writing(write_mutex_);
  for (;;) {
    std::vector<std::string> batch;
    {
      const std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        // The mark is cleared under the same lock as the empty test. A count coming in between
        // would otherwise see a write planned and be left waiting.
        write_planned_ = false;
        return;
      }
      batch.swap(waiting_);
    }
    (void)write_batch(std::move(batch));
  }
}

std::expected<void, AccountStoreError>
ClientSoftwareTally::write_batch(std::vector<std::string> batch) {
  auto written = count_client_software_logins(database_, batch);
  if (!written) {
    DiagnosticLine("KESTRUM_CLIENT_VERSION_STATS_DEGRADED persistence").emit();
  }
  return written;
}

} // namespace kestrum
