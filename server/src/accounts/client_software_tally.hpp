#pragma once

// The client software counts of the logins, written together.
//
// Every login from another machine counts its client program (client_software_stats.hpp).
// Written one by one, each count is a write transaction of its own on the blocking pool,
// and a burst of logins queues thousands of them, each with its locks, log frame and
// commit, and a pool hop. Here a login only adds its program to the waiting list; the
// first to find no write planned plans one: a pool job that waits `kTallyWriteDelay` for
// more counts (no loop waits on it, and no loop's run is kept going by a timer), takes
// everything that waits by then into one transaction, and looks again until nothing
// waits. So logins cost a write transaction every `kTallyWriteDelay` at most, and no
// login waits for its count.
//
// A write that fails writes "KESTRUM_CLIENT_VERSION_STATS_DEGRADED persistence"; its
// counts are lost, as one failed count was. `write_waiting` is the reader's flush: once
// it returns, every count made before the call is stored (the planned write is hurried
// and a write under way waited for), so the statistics never lag the logins. A pool
// that stops runs the planned write before it ends; the last holder's destructor writes
// what still waits. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

class BlockingPool;

// How long the first count waits for others before they are written together.
inline constexpr std::chrono::milliseconds kTallyWriteDelay{200};

class ClientSoftwareTally : public std::enable_shared_from_this<ClientSoftwareTally> {
public:
  // `pool` must outlive the tally's planned writes (they hold the tally).
  ClientSoftwareTally(BlockingPool& pool, Database database);
  ~ClientSoftwareTally();
  ClientSoftwareTally(const ClientSoftwareTally&) = delete;
  ClientSoftwareTally& operator=(const ClientSoftwareTally&) = delete;

  // Counts one login of `client_software`, to be written soon; never blocks.
  void count(std::string_view client_software);
  // Writes what waits now, on the calling thread (a pool thread, or the last holder's at
  // the destructor); the error of that write.
  [[nodiscard]] std::expected<void, AccountStoreError> write_waiting();

private:
  // The planned write, on the pool: writes until nothing waits.
  void write_planned();
  // Writes one batch; the caller holds `write_mutex_`.
  std::expected<void, AccountStoreError> write_batch(std::vector<std::string> batch);

  BlockingPool* pool_;
  Database database_;
  std::mutex write_mutex_; // one write at a time, so a reader's flush sees those before it
  std::mutex mutex_;       // the waiting list, the planned and hurry marks
  std::condition_variable hurried_;
  std::vector<std::string> waiting_;
  bool write_planned_ = false;
  bool hurry_ = false; // a reader waits: the planned write waits no longer
};

} // namespace kestrum
