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

boost::asio::awaitable<std::expected<PreparedLinkSyncDump, AccountStoreError>>
prepare_link_sync_dump_in_pool(BlockingPool& pool, Database db, LinkSyncDump dump,
                               LinkSyncDeadline deadline, std::size_t jobs) {
  LinkSyncWorkers workers = link_sync_pool_workers(pool, jobs);
  auto prepare = [db = std::move(db), dump = std::move(dump), deadline = std::move(deadline),
                  workers = std::move(workers)]() mutable {
    return prepare_link_sync_dump(db, std::move(dump), deadline, workers);
  };
  co_return co_await pool.run(std::move(prepare));
}

} // namespace kestrum
