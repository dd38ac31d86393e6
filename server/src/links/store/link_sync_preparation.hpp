#pragma once

// The first half of a peer's sync dump (persistence/link_sync_dump.hpp) run on the
// blocking-work pool, with the rows' Argon2id hashing spread over several pool threads:
// at most `jobs` rows are hashed at once (the sync sink passes the processors the process
// may use, system_processor_count). The outcome, its discard lines and its first error
// are those of a preparation on one thread. The sync sink prepares before it takes the
// user-ownership lock, and applies the result afterwards.

#include <cstddef>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "persistence/account_store_error.hpp"
#include "persistence/database.hpp"
#include "persistence/link_sync_dump.hpp"

namespace kestrum {

// Helpers for a preparation already running on `pool`: `jobs` - 1 further pool jobs
// (none for a `jobs` of 0 or 1). `pool` must outlive the preparation.
[[nodiscard]] LinkSyncWorkers link_sync_pool_workers(BlockingPool& pool, std::size_t jobs);

// `pool` must outlive the preparation (a helper job may start after it has ended and
// then does nothing). A `jobs` of 0 counts as 1.
[[nodiscard]] boost::asio::awaitable<std::expected<PreparedLinkSyncDump, AccountStoreError>>
prepare_link_sync_dump_in_pool(BlockingPool& pool, Database db, LinkSyncDump dump,
                               LinkSyncDeadline deadline, std::size_t jobs);

} // namespace kestrum
