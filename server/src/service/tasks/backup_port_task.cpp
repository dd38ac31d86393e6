#include "service/tasks/backup_port_task.hpp"

#include <exception>
#include <string>
#include <utility>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "vwb/service/vwb_backup_service.hpp"

namespace kestrum {

namespace {

void report_port_join(std::string_view text) {
  DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
      .field("stage", "port")
      .field("error_id", "join")
      .field("error", text)
      .emit();
}

} // namespace

boost::asio::awaitable<void> run_backup_port_job(BlockingPool* pool, std::function<void()> job) {
  if (pool == nullptr) {
    report_port_join("no blocking-work pool");
    co_return;
  }
  std::string failure;
  try {
    co_await pool->run(std::move(job));
    co_return;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown failure";
  }
  report_port_join(failure);
}

boost::asio::awaitable<void> run_backup_port_task(std::shared_ptr<VwbBackupService> backup,
                                                  SessionHandle terminal, BlockingPool* pool) {
  // Every applied data-port change spawns this, so every login whose announced port the
  // probe corrects does: while the exchange is off, the resend would do nothing, and the
  // trip to the pool and back would cost that login two thread wake-ups.
  if (!backup || !backup->is_enabled()) {
    co_return;
  }
  // Named first: g++ 12 copies a temporary coroutine argument inside a co_await bytewise,
  // which would release the captured service twice.
  std::function<void()> job = [backup = std::move(backup), terminal = std::move(terminal)] {
    backup->resend_status(terminal);
  };
  auto running = run_backup_port_job(pool, std::move(job));
  co_await std::move(running);
}

} // namespace kestrum
