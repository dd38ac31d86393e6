#include "links/store/link_sync_preparation.hpp"

#include <functional>
#include <utility>

namespace kestrum {

LinkSyncWorkers link_sync_pool_workers(BlockingPool& pool, std::size_t jobs) {
  LinkSyncWorkers workers;
  workers.helpers = jobs > 1 ? jobs - 1 : 0;
  workers.post = [&pool](std::move_only_function<void()> job) { return pool.post(std::move(job)); };
  return workers;
}

} // namespace kestrum
