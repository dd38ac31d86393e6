#include "async/wake_slot.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

// The two forms of a bell's wait: a coroutine of its own, and the operation awaited in
// the waiter's frame. Every behaviour below holds for both.
enum class WaitForm : std::uint8_t { Coroutine, InPlace };
constexpr WaitForm kWaitForms[] = {WaitForm::Coroutine, WaitForm::InPlace};

class WakeBellWait : public ::testing::TestWithParam<WaitForm> {
protected:
  const WaitForm form = GetParam();
};

INSTANTIATE_TEST_SUITE_P(BothForms, WakeBellWait, ::testing::ValuesIn(kWaitForms),
                         [](const ::testing::TestParamInfo<WaitForm>& info) {
                           return std::string(info.param == WaitForm::Coroutine ? "Coroutine"
                                                                                : "InPlace");
                         });

boost::asio::awaitable<void> wait_on(WakeBell& bell, WaitForm form) {
  if (form == WaitForm::Coroutine) {
    co_await bell.wait();
  } else {
    co_await bell.wait_in_place();
  }
}

// A ring made after the owner's last look and before its wait is kept: the wait returns
// at once. Many rings fold into one pending wake-up.
TEST_P(WakeBellWait, ARingBeforeTheWaitIsNotLost) {
  boost::asio::io_context io;
  auto bell = std::make_shared<WakeBell>(io.get_executor());
  WakeSlot slot;
  slot.ring(); // no bell yet: rings nobody
  slot.set(bell);
  EXPECT_TRUE(slot.has_bell());
  EXPECT_FALSE(bell->take_pending());
  slot.ring();
  slot.ring();
  testing::run_coro(io, [&] { return wait_on(*bell, form); });
  EXPECT_FALSE(bell->take_pending()); // the two rings were one wake-up
  slot.set(nullptr);
  slot.ring();
  EXPECT_FALSE(bell->take_pending());
}

// Rings from other threads while the owner loops look-then-wait: every item pushed is
// seen, none is left behind when the pushers stop.
TEST_P(WakeBellWait, NoWakeUpIsLostBetweenALookAndTheWait) {
  boost::asio::io_context io;
  auto bell = std::make_shared<WakeBell>(io.get_executor());
  WakeSlot slot;
  slot.set(bell);
  constexpr int kPushers = 4;
  constexpr int kEach = 2000;
  std::atomic<int> pushed{0};
  std::vector<std::thread> pushers;
  for (int t = 0; t < kPushers; ++t) {
    pushers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        pushed.fetch_add(1, std::memory_order_release);
        slot.ring();
      }
    });
  }
  int seen = 0;
  testing::run_coro(io, [&]() -> boost::asio::awaitable<void> {
    while (seen < kPushers * kEach) {
      seen = pushed.load(std::memory_order_acquire); // the look
      if (seen < kPushers * kEach) {
        co_await wait_on(*bell, form);
      }
    }
  });
  for (std::thread& pusher : pushers) {
    pusher.join();
  }
  EXPECT_EQ(seen, kPushers * kEach);
}

// A waiting bell counts as pending work: run() keeps going until a ring from another
// thread resumes the waiter, which then runs on its own executor, not inside ring().
TEST_P(WakeBellWait, AWaitingBellKeepsItsExecutorBusyAndResumesThere) {
  boost::asio::io_context io;
  WakeBell bell(io.get_executor());
  std::atomic<bool> waiting{false};
  std::thread::id resumed_on;
  std::thread ringer([&] {
    while (!waiting.load(std::memory_order_acquire)) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // run() must not return meanwhile
    bell.ring();
  });
  testing::run_coro(io, [&]() -> boost::asio::awaitable<void> {
    waiting.store(true, std::memory_order_release);
    co_await wait_on(bell, form);
    resumed_on = std::this_thread::get_id();
  });
  ringer.join();
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

// A context that shuts down while a coroutine waits on a bell it owns destroys that
// waiter, and so the coroutine and its bell: nothing leaks, nothing runs afterwards.
TEST_P(WakeBellWait, ShutdownDestroysAWaiterThatOwnsItsBell) {
  std::weak_ptr<WakeBell> watched;
  {
    boost::asio::io_context io;
    auto owned = std::make_shared<WakeBell>(io.get_executor());
    watched = owned;
    boost::asio::co_spawn(
        io,
        [bell = std::move(owned), waited = form]() -> boost::asio::awaitable<void> {
          for (;;) {
            co_await wait_on(*bell, waited);
          }
        },
        boost::asio::detached);
    io.run_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(watched.expired()); // the coroutine still waits, holding its bell
  }
  EXPECT_TRUE(watched.expired());
}

// A wait follows its coroutine's cancellation: the waiter resumes with operation_aborted
// at once, nothing stays stored in the bell, and a ring that comes later stays pending
// for the next wait.
TEST_P(WakeBellWait, ACancelledWaitEndsWithOperationAbortedAndALaterRingStaysPending) {
  boost::asio::io_context io;
  WakeBell bell(io.get_executor());
  boost::asio::cancellation_signal cancel;
  bool started = false;
  bool aborted = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        started = true;
        try {
          co_await wait_on(bell, form);
        } catch (const boost::system::system_error& error) {
          aborted = error.code() == boost::asio::error::operation_aborted;
        }
      },
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  io.poll();
  ASSERT_TRUE(started);
  EXPECT_FALSE(aborted); // still waiting
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(aborted);
  bell.ring();
  EXPECT_TRUE(bell.take_pending());
}

} // namespace
} // namespace kestrum
