#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "links/lifecycle_queue.hpp"
#include "server/links/runtime/link_runtime_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace {

namespace asio = boost::asio;

class LinkJobHandoffTest : public LinkRuntimeFixture {
protected:
  // Work that records its name each time it runs and answers the number of runs so far.
  auto work(std::string name) {
    return [this, name = std::move(name)]() -> asio::awaitable<int> {
      ran.push_back(name);
      co_return static_cast<int>(ran.size());
    };
  }

  // Starts a hand-off in its own task; its answer lands in `answers`.
  void hand_off(std::string name, asio::cancellation_slot slot = {}) {
    auto caller = [](std::shared_ptr<ServerLinkRuntime> on, auto body,
                     std::vector<std::string>& out, std::string label) -> asio::awaitable<void> {
      const int answer = co_await on->hand_off_link_work(std::move(body));
      out.push_back(label + "=" + std::to_string(answer));
    };
    auto body = work(name);
    asio::co_spawn(io, caller(runtime, std::move(body), answers, name),
                   asio::bind_cancellation_slot(slot, [this](std::exception_ptr error) {
                     if (error) {
                       answers.emplace_back("aborted");
                     }
                   }));
  }

  void settle() {
    io.restart();
    io.poll();
  }

  // Runs the next queued item, which must be a job.
  void run_next_job() {
    std::optional<LifecycleItem> item = receiver->try_pop();
    ASSERT_TRUE(item && std::holds_alternative<LifecycleJob>(*item));
    asio::co_spawn(io, std::move(std::get<LifecycleJob>(*item).run), asio::detached);
    settle();
  }

  void start_queue(std::size_t capacity) {
    auto [producer, consumer] = make_lifecycle_queue(io.get_executor(), capacity);
    runtime->register_lifecycle_producer(producer);
    sessions.emplace(std::move(producer));
    receiver.emplace(std::move(consumer));
  }

  std::vector<std::string> ran;
  std::vector<std::string> answers;
  std::optional<LifecycleProducer> sessions; // the registry's end
  std::optional<LifecycleReceiver> receiver;
};

// The work runs in the caller's task, once, whenever the relay cannot run it.
TEST_F(LinkJobHandoffTest, WithoutARelayTheWorkRunsInline) {
  enum class Relay { NotStarted, Ended, DropsTheJob, RuntimeGone };
  for (const Relay relay : {Relay::NotStarted, Relay::Ended, Relay::DropsTheJob, Relay::RuntimeGone}) {
    SCOPED_TRACE(static_cast<int>(relay));
    // A runtime without its own handle stands for one being dropped: no job can hold it.
    runtime = relay == Relay::RuntimeGone ? std::make_shared<ServerLinkRuntime>(ServerLinkRuntimeParts{})
                                          : make_runtime(runtime_test_identity());
    ran.clear();
    answers.clear();
    if (relay != Relay::NotStarted) {
      start_queue(4);
    }
    if (relay == Relay::Ended) {
      receiver.reset();
    }
    hand_off("a");
    settle();
    if (relay == Relay::DropsTheJob) {
      EXPECT_TRUE(ran.empty()) << "queued, not yet run";
      std::optional<LifecycleItem> job = receiver->try_pop();
      ASSERT_TRUE(job.has_value());
      job.reset();
      settle();
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"a"}));
    EXPECT_EQ(answers, (std::vector<std::string>{"a=1"}));
    EXPECT_FALSE(receiver && receiver->try_pop()) << "nothing left queued";
    receiver.reset();
    sessions.reset();
    runtime->release_lifecycle_producer();
  }
}

// Jobs of two callers and a session's login leave in the order they entered the queue,
// and each caller gets its own job's answer once the relay ran it.
TEST_F(LinkJobHandoffTest, JobsAndSessionEventsKeepQueueOrder) {
  start_queue(8);
  hand_off("first");
  settle();
  auto permit = sessions->try_reserve();
  ASSERT_NE(permit, nullptr);
  SessionPresence presence;
  presence.identity.name = "ann";
  permit->send_presence(std::move(presence), true);
  hand_off("second");
  settle();
  EXPECT_TRUE(ran.empty()) << "a queued job waits for the relay";

  run_next_job();
  EXPECT_EQ(answers, (std::vector<std::string>{"first=1"}));
  std::optional<LifecycleItem> login = receiver->try_pop();
  ASSERT_TRUE(login && std::holds_alternative<SessionLoginEvent>(*login));
  run_next_job();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(answers, (std::vector<std::string>{"first=1", "second=2"}));
  runtime->release_lifecycle_producer();
}

TEST_F(LinkJobHandoffTest, ACancelledCallerLeavesItsJobToRun) {
  start_queue(4);
  asio::cancellation_signal cancel;
  hand_off("a", cancel.slot());
  settle();
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_EQ(answers, (std::vector<std::string>{"aborted"}));
  EXPECT_TRUE(ran.empty()) << "the cancelled caller ran nothing itself";
  run_next_job();
  EXPECT_EQ(ran, (std::vector<std::string>{"a"})) << "the job ran; its answer went nowhere";
  runtime->release_lifecycle_producer();
}

// A full queue refuses a session's reservation but makes a job wait for the place.
TEST_F(LinkJobHandoffTest, AFullQueueRefusesSessionsAndMakesJobsWait) {
  start_queue(1);
  auto held = sessions->try_reserve();
  ASSERT_NE(held, nullptr);
  hand_off("a");
  settle();
  EXPECT_FALSE(receiver->try_pop().has_value()) << "the job waits for room";
  EXPECT_EQ(sessions->try_reserve(), nullptr) << "a session never waits: refused";
  held.reset(); // the place comes back unused
  settle();
  EXPECT_EQ(sessions->try_reserve(), nullptr) << "the waiting job took the place";
  run_next_job();
  EXPECT_EQ(answers, (std::vector<std::string>{"a=1"}));
  EXPECT_NE(sessions->try_reserve(), nullptr);
  runtime->release_lifecycle_producer();
}

} // namespace
} // namespace kestrum::testing
