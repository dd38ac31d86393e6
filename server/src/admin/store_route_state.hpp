#pragma once

// What a set of administration routes needs when its work is store work done on the
// blocking-work pool and audited: the database, the pool, and the operation log that
// takes the audit records (none: nothing is audited). Routes that need more extend it.

#include <optional>

#include "async/blocking_pool.hpp"
#include "observability/operation_log.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

struct StoreRouteState {
  Database db;
  BlockingPool* pool = nullptr;
  std::optional<OperationLog> operation_log;
};

} // namespace kestrum
