// Event loops and the wake-ups that cross between them: a task on a loop runs on the
// loop's executor without a strand; a waiter rung from another loop resumes on its own
// loop, in the order of the rings; a loop that stops with wake-ups still queued for it
// destroys the waiting tasks without running them; and a loop that has run ahead of
// another with weighted hand-overs is told when it has room again.

#include "async/event_loop.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include "async/task_strand.hpp"
#include "core/diagnostic_line.hpp"
#include "async/wake_bell.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `work` on `loop` and waits for it.
template <class F> void run_on(EventLoop& loop, F work) {
  std::promise<void> done;
  asio::post(loop.executor(), [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

// Counts the frames of waiting tasks that went, run to their end or destroyed.
struct FrameGuard {
  std::shared_ptr<std::atomic<int>> gone;
  ~FrameGuard() { gone->fetch_add(1); }
};

// Waits on `bell` once, then writes where and in which turn it resumed.
asio::awaitable<void> wait_and_record(std::shared_ptr<WakeBell> bell, std::size_t index,
                                      std::shared_ptr<std::atomic<int>> gone,
                                      std::shared_ptr<std::mutex> mutex,
                                      std::shared_ptr<std::vector<std::size_t>> order,
                                      std::shared_ptr<std::vector<LoopWakeQueue*>> loops) {
  const FrameGuard guard{std::move(gone)};
  co_await bell->wait();
  const std::lock_guard lock(*mutex);
  order->push_back(index);
  loops->push_back(LoopWakeQueue::current());
}

struct Waiters {
  std::vector<std::shared_ptr<WakeBell>> bells;
  std::shared_ptr<std::atomic<int>> gone = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::size_t>> order = std::make_shared<std::vector<std::size_t>>();
  std::shared_ptr<std::vector<LoopWakeQueue*>> loops =
      std::make_shared<std::vector<LoopWakeQueue*>>();

  // Starts `count` waiting tasks on `loop`, each stopped on its bell once this returns.
  void start(EventLoop& loop, std::size_t count) {
    run_on(loop, [&] {
      for (std::size_t i = 0; i < count; ++i) {
        bells.push_back(std::make_shared<WakeBell>(loop.executor()));
        asio::co_spawn(loop.executor(), wait_and_record(bells.back(), i, gone, mutex, order, loops),
                       asio::detached);
      }
    });
    run_on(loop, [] {}); // each task has run to its wait
  }

  [[nodiscard]] std::size_t resumed() const {
    const std::lock_guard lock(*mutex);
    return order->size();
  }
};

TEST(EventLoop, TasksOnALoopNeedNoStrand) {
  EventLoop loop(0);
  const auto executor = loop.executor();
  const auto task = make_task_strand(executor);
  // The loop's own executors compared, not the wrappers: two any_io_executor values are
  // equal only when Asio's table of their type is one object, and clang, which compiles
  // the tests, and g++, which compiles the server, each make their own copy of it.
  const auto* on_loop = task.target<asio::io_context::executor_type>();
  ASSERT_NE(on_loop, nullptr) << "a loop's tasks run on the loop's executor itself";
  EXPECT_TRUE(*on_loop == *executor.target<asio::io_context::executor_type>());

  asio::io_context shared;
  const auto strand = make_task_strand(shared.get_executor());
  EXPECT_EQ(strand.target<asio::io_context::executor_type>(), nullptr)
      << "a context that several threads may run keeps a strand per task";
}

TEST(LoopWakeQueue, RingsFromAnotherLoopResumeEachWaiterOnItsOwnLoopInTurn) {
  EventLoop ringing(0);
  EventLoop waiting(1);
  ASSERT_TRUE(ringing.start());
  ASSERT_TRUE(waiting.start());
  constexpr std::size_t kWaiters = 200;
  Waiters waiters;
  waiters.start(waiting, kWaiters);

  // One burst of rings from the other loop; a second ring of a woken bell is folded.
  run_on(ringing, [&] {
    for (const auto& bell : waiters.bells) {
      bell->ring();
    }
  });
  for (int i = 0; i < 2000 && waiters.resumed() < kWaiters; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(waiters.resumed(), kWaiters);
  const std::lock_guard lock(*waiters.mutex);
  for (std::size_t i = 0; i < kWaiters; ++i) {
    EXPECT_EQ((*waiters.order)[i], i) << "waiters resume in the order they were rung";
    EXPECT_EQ((*waiters.loops)[i], &waiting.wake_queue()) << "and on their own loop";
  }
  EXPECT_EQ(waiters.gone->load(), static_cast<int>(kWaiters));
}

// A waiter that writes down how many changes it saw when it woke.
asio::awaitable<void> count_on_wake(std::shared_ptr<WakeBell> bell,
                                    std::shared_ptr<std::atomic<int>> changes,
                                    std::shared_ptr<std::promise<int>> seen) {
  co_await bell->wait();
  seen->set_value(changes->load());
}

TEST(LoopWakeQueue, RingsOfOneTurnReachAnotherLoopTogetherWhenTheTurnEnds) {
  EventLoop ringing(0);
  EventLoop waiting(1);
  ASSERT_TRUE(ringing.start());
  ASSERT_TRUE(waiting.start());
  auto bell = std::make_shared<WakeBell>(waiting.executor());
  auto changes = std::make_shared<std::atomic<int>>(0);
  auto seen = std::make_shared<std::promise<int>>();
  auto woke = seen->get_future();
  run_on(waiting, [&] {
    asio::co_spawn(waiting.executor(), count_on_wake(bell, changes, seen), asio::detached);
  });
  run_on(waiting, [] {});
  // One turn of the ringing loop makes 20 changes, ringing after each, with pauses that
  // would let an eager wake-up through.
  run_on(ringing, [&] {
    for (int i = 0; i < 20; ++i) {
      changes->fetch_add(1);
      bell->ring();
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_EQ(woke.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(woke.get(), 20) << "the waiter woke before the ringing turn had ended";
}

TEST(LoopWakeQueue, ALoopStoppedWithWakeUpsQueuedDestroysTheirTasksUnrun) {
  constexpr std::size_t kWaiters = 50;
  Waiters waiters;
  {
    EventLoop ringing(0);
    EventLoop waiting(1);
    ASSERT_TRUE(ringing.start());
    ASSERT_TRUE(waiting.start());
    waiters.start(waiting, kWaiters);

    // The waiting loop is kept busy until it is told to stop, so the rings below stay
    // queued for it and its drain never runs.
    std::promise<void> busy;
    asio::post(waiting.executor(), [&] {
      busy.set_value();
      while (!waiting.context().stopped()) {
        std::this_thread::sleep_for(1ms);
      }
    });
    busy.get_future().wait();
    run_on(ringing, [&] {
      for (const auto& bell : waiters.bells) {
        bell->ring();
      }
    });
    ringing.stop();
    waiting.stop();
    ringing.join();
    waiting.join();
    EXPECT_EQ(waiters.gone->load(), 0) << "nothing ran or went before the shutdown";
    ringing.shut_down_context();
    waiting.shut_down_context();
    EXPECT_EQ(waiters.gone->load(), static_cast<int>(kWaiters))
        << "the shutdown destroys every task whose wake-up was still queued";
    // A ring after the shutdown finds no waiter to queue.
    waiters.bells.front()->ring();
  }
  EXPECT_EQ(waiters.resumed(), 0U);
}

// An ordered hand-over that counts its runs.
class CountedNode final : public LoopWakeQueue::OrderedNode {
public:
  explicit CountedNode(std::shared_ptr<std::atomic<int>> ran) : ran_(std::move(ran)) {}

private:
  void run_ordered() noexcept override {
    ran_->fetch_add(1);
    delete this;
  }
  void discard_ordered() noexcept override { delete this; }

  std::shared_ptr<std::atomic<int>> ran_;
};

// The loops a room waiter was rung on.
struct RoomRings {
  std::mutex mutex;
  std::vector<LoopWakeQueue*> on;
  std::promise<void> first;

  static void ring(void* context) {
    auto* rings = static_cast<RoomRings*>(context);
    const std::lock_guard lock(rings->mutex);
    rings->on.push_back(LoopWakeQueue::current());
    if (rings->on.size() == 1) {
      rings->first.set_value();
    }
  }
  std::vector<LoopWakeQueue*> seen() {
    const std::lock_guard lock(mutex);
    return on;
  }
};

// A loop that has handed weighted work to a loop still busy with something else has no
// room beyond what it allows; its waiter, registered twice, is rung once, on its own
// loop, when the busy loop has run the work down to the waiter's room; work without a
// weight counts for nothing.
TEST(LoopWakeQueue, ASenderAheadOfABusyLoopIsRungOnItsOwnLoopOnceThatLoopCatchesUp) {
  EventLoop sending(0);
  EventLoop busy(1);
  ASSERT_TRUE(sending.start());
  ASSERT_TRUE(busy.start());
  std::promise<void> open;
  std::promise<void> held;
  asio::post(busy.executor(), [&, gate = open.get_future()] {
    held.set_value();
    gate.wait();
  });
  held.get_future().wait();

  constexpr int kNodes = 10;
  constexpr std::uint64_t kWeight = 100;
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto rings = std::make_shared<RoomRings>();
  run_on(sending, [&] {
    LoopWakeQueue& here = sending.wake_queue();
    EXPECT_TRUE(here.ordered_room(0));
    for (int i = 0; i < kNodes; ++i) {
      busy.wake_queue().send_ordered(new CountedNode(ran), kWeight);
    }
    busy.wake_queue().send_ordered(new CountedNode(ran));
    EXPECT_TRUE(here.ordered_room(kNodes * kWeight));
    EXPECT_FALSE(here.ordered_room(kNodes * kWeight - 1));
    const LoopWakeQueue::RoomWaiter waiter{.context = rings, .ring = &RoomRings::ring};
    here.ring_on_ordered_room(3 * kWeight, waiter);
    here.ring_on_ordered_room(3 * kWeight, waiter);
    EXPECT_TRUE(rings->seen().empty());
  });
  open.set_value();
  ASSERT_EQ(rings->first.get_future().wait_for(10s), std::future_status::ready);
  for (int i = 0; i < 10000 && ran->load() < kNodes + 1; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(ran->load(), kNodes + 1);
  // Behind a second ring, were there one (two turns each: see below).
  for (EventLoop* loop : {&busy, &busy, &sending, &sending}) {
    run_on(*loop, [] {});
  }
  EXPECT_EQ(rings->seen(), std::vector<LoopWakeQueue*>{&sending.wake_queue()});
  run_on(sending, [&] { EXPECT_TRUE(sending.wake_queue().ordered_room(0)); });
}

// Loops numbered past the last counter of their own share it, and a ring goes only to
// the loop whose work ran: such a loop is not held back by weight at all, so that
// another's weight in the shared counter cannot leave it waiting for good.
TEST(LoopWakeQueue, ALoopThatSharesItsCounterIsNeverShortOfRoom) {
  EventLoop sending(500);
  EventLoop stopped(1); // never started: what it is handed stays in flight
  ASSERT_TRUE(sending.start());
  auto ran = std::make_shared<std::atomic<int>>(0);
  run_on(sending, [&] {
    stopped.wake_queue().send_ordered(new CountedNode(ran), 100);
    EXPECT_TRUE(sending.wake_queue().ordered_room(0));
    EXPECT_TRUE(stopped.wake_queue().ordered_in_flight_from_current());
  });
  // As the server stops: every loop's context is shut down before any loop goes, so the
  // hand-over the sending loop may still hold for the stopped one is discarded while both
  // exist (destroyed one by one, the sender would count it done on a freed queue).
  for (EventLoop* loop : {&sending, &stopped}) {
    loop->stop();
    loop->join();
  }
  for (EventLoop* loop : {&sending, &stopped}) {
    loop->shut_down_context();
  }
}

// Weighted work that a stopping loop discards unrun counts as done for its sender.
TEST(LoopWakeQueue, WorkDiscardedByAStoppedLoopLeavesItsSenderRoom) {
  EventLoop sending(0);
  EventLoop stopped(1); // never started: what it is handed waits until its shutdown
  ASSERT_TRUE(sending.start());
  auto ran = std::make_shared<std::atomic<int>>(0);
  run_on(sending, [&] {
    stopped.wake_queue().send_ordered(new CountedNode(ran), 100);
    EXPECT_FALSE(sending.wake_queue().ordered_room(0));
  });
  // The turn's hand-over has reached the stopped loop's queue: a handler's own posts
  // join its loop's queue when it returns, so the second empty turn comes after them.
  run_on(sending, [] {});
  run_on(sending, [] {});
  stopped.stop();
  stopped.shut_down_context();
  EXPECT_EQ(ran->load(), 0);
  run_on(sending, [&] { EXPECT_TRUE(sending.wake_queue().ordered_room(0)); });
}

// A loop writes the diagnostic lines held in a turn once the turn's handlers have run,
// in order; and a loop stopped before that flush could run still writes them as its
// thread ends, so no line is lost at shutdown.
TEST(EventLoop, HeldDiagnosticLinesAreWrittenAfterTheTurnAndWhenTheLoopStops) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> lines;
  ScopedDiagnosticSink capture([&](std::string_view line) {
    const std::lock_guard lock(mutex);
    lines.emplace_back(line);
    arrived.notify_all();
  });
  auto written = [&] {
    const std::lock_guard lock(mutex);
    return lines;
  };
  // The lines written once `count` have come, or by the deadline.
  auto written_when = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, 10s, [&] { return lines.size() >= count; });
    return lines;
  };
  EventLoop loop(0);
  ASSERT_TRUE(loop.start());
  std::vector<std::string> in_turn;
  run_on(loop, [&] {
    DiagnosticLine("KESTRUM_LOGIN_ENDPOINT").field("nick", "a").emit_later();
    DiagnosticLine("KESTRUM_DATA_PORT_PROBE").field("user", "a").emit_later();
    in_turn = written();
  });
  EXPECT_TRUE(in_turn.empty());
  // The flush is posted from inside the turn, so it joins the loop's queue only once the
  // turn has returned: a handler posted from here as the turn ends may still run first.
  EXPECT_EQ(written_when(2), (std::vector<std::string>{"KESTRUM_LOGIN_ENDPOINT nick=a\n",
                                                      "KESTRUM_DATA_PORT_PROBE user=a\n"}));

  asio::post(loop.executor(), [&] {
    DiagnosticLine("KESTRUM_LOGIN_ENDPOINT").field("nick", "b").emit_later();
    loop.stop(); // the run ends after this handler: the posted flush never runs
  });
  loop.join();
  EXPECT_EQ(written().size(), 3u);
  EXPECT_EQ(written().back(), "KESTRUM_LOGIN_ENDPOINT nick=b\n");
}

} // namespace
} // namespace kestrum
