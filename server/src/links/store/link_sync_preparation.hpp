#pragma once

// The pool threads a peer's sync dump (persistence/links/link_sync_dump.hpp) spreads the
// preparation of its rows (checks and seals) over: the sync sink prepares on one
// blocking-pool job and asks for as many helpers as the process may use processors
// (system_processor_count), so at most that many rows are prepared at once. The outcome, its discard lines and its first error
// are those of a preparation on one thread. The sync sink prepares before it takes the
// user-ownership lock, and applies the result afterwards.

#include <cstddef>

#include "async/blocking_pool.hpp"
#include "persistence/links/link_sync_dump.hpp"

namespace kestrum {

// Helpers for a preparation already running on `pool`: `jobs` - 1 further pool jobs
// (none for a `jobs` of 0 or 1). `pool` must outlive the preparation (a helper job may
// start after it has ended and then does nothing).
[[nodiscard]] LinkSyncWorkers link_sync_pool_workers(BlockingPool& pool, std::size_t jobs);

} // namespace kestrum
