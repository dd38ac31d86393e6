// The backup port task: the resend runs on the pool while the exchange is on; a job that
// throws is reported once.

#include "service/tasks/backup_port_task.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "server/support/async_test_support.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/captured_lines.hpp"
#include "vwb/service/vwb_backup_service.hpp"

namespace kestrum::backup_port_task_test {
namespace {

TEST(BackupPortTask, RunsTheResendOnThePoolAndReportsAJobThatDies) {
  boost::asio::io_context io;
  BlockingPool pool(2);
  testing::CapturedLines captured;
  std::atomic<int> runs{0};
  testing::run_coro(io, [&] { return run_backup_port_job(&pool, [&runs] { ++runs; }); });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(captured.lines.empty());

  testing::run_coro(io, [&] {
    return run_backup_port_job(&pool, [] { throw std::runtime_error("worker gone"); });
  });
  EXPECT_EQ(captured.lines, (std::vector<std::string>{
                                "KESTRUM_VWB_BACKUP_DEGRADED stage=port error_id=join "
                                "error=worker gone\n"}));
  // Without a service nothing runs and nothing is written.
  testing::run_coro(io, [&] { return run_backup_port_task(nullptr, SessionHandle{}, &pool); });
  EXPECT_EQ(captured.lines.size(), 1u);
}

// Only a service whose exchange is on goes to the pool: without a pool, the task of such a
// service writes the join line, and the task of a service that is off writes nothing.
TEST(BackupPortTask, GoesToThePoolOnlyWhileTheExchangeIsOn) {
  struct Case {
    const char* name;
    bool enabled;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"off", false, {}},
      {"on", true,
       {"KESTRUM_VWB_BACKUP_DEGRADED stage=port error_id=join error=no blocking-work pool\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    VwbBackupSettings settings;
    settings.enabled = c.enabled;
    const std::shared_ptr<VwbBackupService> service =
        VwbBackupService::create(dir.path(), settings, {});
    ASSERT_EQ(service->is_enabled(), c.enabled);
    boost::asio::io_context io;
    testing::CapturedLines captured;
    testing::run_coro(io, [&] { return run_backup_port_task(service, SessionHandle{}, nullptr); });
    EXPECT_EQ(captured.lines, c.lines);
  }
}

} // namespace
} // namespace kestrum::backup_port_task_test
