#include "points/online_rate_recorder.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace online_rate_recorder_task {
namespace {

using testing::blob_literal;
using testing::test_id;

class OnlineRateRecorderTask : public ::testing::Test {
protected:
  testing::AccountDatabase db;
  boost::asio::io_context io;
  // Declared after the loop, so it is joined first: a pool thread still releasing the
  // recorder task's strand after the loop was gone would touch freed memory.
  BlockingPool pool{2};
  testing::CapturedLines captured;

  void SetUp() override {
    db.add_account(1, "Alice");
    db.add_account(2, "Bob");
  }
  std::shared_ptr<OnlineRateRecorder> start(std::size_t capacity) {
    return start_online_rate_recorder(db.database(), capacity, io.get_executor(), pool);
  }
  std::string state(unsigned char n) {
    return testing::text(db, fmt::format("SELECT rate_online || ' ' || rate_updated_at FROM "
                                         "user_online_rates WHERE user_id = {}",
                                         blob_literal(test_id(n))));
  }
};

TEST_F(OnlineRateRecorderTask, AppliesEventsInQueueOrderAndDrainsThemWhenDropped) {
  db.exec(fmt::format("INSERT INTO user_online_rates VALUES ({}, 0.25, 1, 50)",
                      blob_literal(test_id(2))));
  std::shared_ptr<OnlineRateRecorder> recorder = start(8);
  ASSERT_NE(recorder, nullptr);
  // Bob was left online by the previous run: closed before anything is recorded.
  EXPECT_EQ(captured.lines, std::vector<std::string>{"KESTRUM_ONLINE_RATE_CLOSED rows=1\n"});
  EXPECT_EQ(state(2).substr(0, 2), "0 ");

  submit_online_rate_event(*recorder, {{"ALICE", "nobody"}, 100, true});
  submit_online_rate_event(*recorder, {{"alice", "Bob"}, 200, false});
  submit_online_rate_event(*recorder, {{"Alice"}, 300, true});
  recorder.reset(); // what was queued before is still applied, then the task ends
  io.run();
  EXPECT_EQ(state(1), "1 300");
  EXPECT_EQ(captured.lines.size(), 1u);
}

TEST_F(OnlineRateRecorderTask, AFullQueueDropsTheEventWithALine) {
  std::shared_ptr<OnlineRateRecorder> recorder = start(1);
  ASSERT_NE(recorder, nullptr);
  submit_online_rate_event(*recorder, {{"Alice"}, 100, true});
  submit_online_rate_event(*recorder, {{"Alice"}, 200, false});
  EXPECT_EQ(captured.lines,
            std::vector<std::string>{"KESTRUM_ONLINE_RATE_DEGRADED error_id=queue-full\n"});
  recorder.reset(); // the queue is full: the task still ends once it is drained
  io.run();
  EXPECT_EQ(state(1), "1 100");
}

TEST_F(OnlineRateRecorderTask, AFailedCloseRecordsNothingForTheRun) {
  db.exec("DROP TABLE user_online_rates");
  EXPECT_EQ(start(4), nullptr);
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_TRUE(captured.lines[0].starts_with(
      "KESTRUM_ONLINE_RATE_DEGRADED error_id=close-interrupted error="))
      << captured.lines[0];
}

} // namespace
} // namespace online_rate_recorder_task
} // namespace kestrum
