// The backup port task: the resend runs on the pool; a job that throws is reported once.

#include "service/tasks/backup_port_task.hpp"

#include <atomic>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"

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

} // namespace
} // namespace kestrum::backup_port_task_test
