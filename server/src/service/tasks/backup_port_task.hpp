#pragma once

// The backup port task: the server links' user-lifecycle handling spawns it, and nobody
// waits for it, each time a session terminal's backup status must be sent again. While
// the feature is on and its registry open, the resend runs on the blocking-work pool (and
// the service checks both again there); otherwise the task ends at once. A job that
// throws or cannot be run writes
// "KESTRUM_VWB_BACKUP_DEGRADED stage=port error_id=join error=<text>". No result.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "registry/session_handle.hpp"

namespace kestrum {

class BlockingPool;
class VwbBackupService;

// Takes its arguments by value: it runs after the spawner's expression.
boost::asio::awaitable<void> run_backup_port_task(std::shared_ptr<VwbBackupService> backup,
                                                  SessionHandle terminal, BlockingPool* pool);

// The task's body over any job, for the task and its tests.
boost::asio::awaitable<void> run_backup_port_job(BlockingPool* pool, std::function<void()> job);

} // namespace kestrum
