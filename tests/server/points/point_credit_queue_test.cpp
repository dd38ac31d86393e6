#include "points/point_credit_queue.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/stub_point_store.hpp"

namespace kestrum {
namespace point_credit_queue {
namespace {

// Records the deltas it is asked to apply; "ghost" has no account, "broken" fails.
class RecordingPointStore final : public testing::StubPointStore {
public:
  RecordingPointStore() { balance = 0; }
  std::expected<void, PointError> apply_delta(std::string_view account,
                                              std::int64_t delta) const override {
    const std::lock_guard lock(mutex_);
    if (account == "ghost") {
      return std::unexpected(PointError::of(PointError::Kind::AccountNotFound));
    }
    if (account == "broken") {
      return std::unexpected(PointError::of(PointError::Kind::DatabaseBusy));
    }
    applied_.push_back(fmt::format("{} {}", account, delta));
    return {};
  }
  std::vector<std::string> applied() const {
    const std::lock_guard lock(mutex_);
    return applied_;
  }

private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> applied_;
};

class PointCreditQueueTask : public ::testing::Test {
protected:
  std::shared_ptr<RecordingPointStore> store = std::make_shared<RecordingPointStore>();
  boost::asio::io_context io;
  // Declared after the loop, so it is joined first (see the online-rate recorder's test).
  BlockingPool pool{2};
  testing::CapturedLines captured;

  std::shared_ptr<PointCreditSink> start(std::size_t capacity) {
    return start_point_credit_queue(store, capacity, io.get_executor(), pool);
  }
};

TEST_F(PointCreditQueueTask, AppliesEveryCreditInQueueOrderAndDrainsThemWhenDropped) {
  std::shared_ptr<PointCreditSink> credits = start(4096);
  std::vector<std::string> expected;
  // More than one job's worth, from two senders interleaved: each job takes a run of
  // them, and the order of the queue holds across jobs.
  for (int i = 0; i < 600; ++i) {
    const std::string account = i % 2 == 0 ? "alice" : "bob";
    credits->submit(PointCredit{account, i});
    expected.push_back(fmt::format("{} {}", account, i));
  }
  credits->submit(PointCredit{"ghost", 7}); // no account: nothing to credit, no line
  credits.reset();
  io.run();
  EXPECT_EQ(store->applied(), expected);
  EXPECT_TRUE(captured.lines.empty()) << captured.lines.front();
}

TEST_F(PointCreditQueueTask, AClosedQueueEndsItsTaskWhileTheSinkIsStillHeld) {
  std::shared_ptr<PointCreditSink> credits = start(16);
  credits->submit(PointCredit{"alice", 1});
  close_point_credit_queue(*credits);
  credits->submit(PointCredit{"alice", 2}); // after the close: dropped, no line
  io.run();                                 // returns only once the task has ended
  EXPECT_EQ(store->applied(), std::vector<std::string>{"alice 1"});
  EXPECT_TRUE(captured.lines.empty()) << captured.lines.front();
}

TEST_F(PointCreditQueueTask, AFullQueueAndARefusedCreditEachWriteALine) {
  std::shared_ptr<PointCreditSink> credits = start(2);
  credits->submit(PointCredit{"broken", 7});
  credits->submit(PointCredit{"alice", 7});
  credits->submit(PointCredit{"alice", 8}); // the task has not run yet: no room
  credits.reset();
  io.run();
  EXPECT_EQ(store->applied(), std::vector<std::string>{"alice 7"});
  EXPECT_EQ(captured.lines, (std::vector<std::string>{
                                "KESTRUM_POINTS_DEGRADED error_id=credit-queue-full\n",
                                "KESTRUM_POINTS_DEGRADED error_id=move-apply\n"}));
}

} // namespace
} // namespace point_credit_queue
} // namespace kestrum
