#include "async/async_semaphore.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace kestrum {
namespace {

namespace asio = boost::asio;

// Takes a unit, notes `id` (or "-" when refused) and gives the unit back at once.
asio::awaitable<void> take_and_note(AsyncSemaphore semaphore, std::string id,
                                    std::vector<std::string>* notes) {
  std::optional<SemaphorePermit> permit = co_await semaphore.acquire();
  notes->push_back(permit ? id : "-" + id);
}

TEST(AsyncSemaphore, WaitersAreServedInOrderAndAFreedUnitGoesToTheFirst) {
  asio::io_context io;
  const AsyncSemaphore semaphore = AsyncSemaphore::create(1).value();
  std::optional<SemaphorePermit> held = semaphore.try_acquire();
  ASSERT_TRUE(held.has_value());
  std::vector<std::string> notes;
  for (const char* id : {"a", "b", "c"}) {
    asio::co_spawn(io, take_and_note(semaphore, id, &notes), asio::detached);
  }
  io.poll();
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(semaphore.waiting_tasks(), 3u);

  held.reset();
  // The unit went to the first waiter, not to whoever asks next.
  EXPECT_FALSE(semaphore.try_acquire().has_value());
  EXPECT_EQ(semaphore.available_permits(), 0u);
  io.run();
  EXPECT_EQ(notes, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(semaphore.available_permits(), 1u);
}

TEST(AsyncSemaphore, ClosingWakesWaitersAndRefusesLaterRequests) {
  asio::io_context io;
  const AsyncSemaphore semaphore = AsyncSemaphore::create(1).value();
  std::optional<SemaphorePermit> held = semaphore.try_acquire();
  std::vector<std::string> notes;
  asio::co_spawn(io, take_and_note(semaphore, "a", &notes), asio::detached);
  asio::co_spawn(io, take_and_note(semaphore, "b", &notes), asio::detached);
  io.poll();
  semaphore.close();
  semaphore.close(); // idempotent
  io.run();
  io.restart();
  EXPECT_EQ(notes, (std::vector<std::string>{"-a", "-b"}));
  EXPECT_TRUE(semaphore.is_closed());

  asio::co_spawn(io, take_and_note(semaphore, "c", &notes), asio::detached);
  io.run();
  EXPECT_EQ(notes.back(), "-c");
  EXPECT_FALSE(semaphore.try_acquire().has_value());
  held.reset(); // a permit handed out before the close may still be given back
  EXPECT_FALSE(semaphore.try_acquire().has_value());
}

TEST(AsyncSemaphore, ACancelledWaiterLeavesTheQueueWithoutAUnit) {
  asio::io_context io;
  const AsyncSemaphore semaphore = AsyncSemaphore::create(1).value();
  std::optional<SemaphorePermit> held = semaphore.try_acquire();
  std::vector<std::string> notes;
  asio::cancellation_signal cancel;
  std::exception_ptr ended;
  asio::co_spawn(
      io, take_and_note(semaphore, "a", &notes),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended = e; }));
  asio::co_spawn(io, take_and_note(semaphore, "b", &notes), asio::detached);
  io.poll();
  ASSERT_EQ(semaphore.waiting_tasks(), 2u);
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(ended);
  try {
    std::rethrow_exception(ended);
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(semaphore.waiting_tasks(), 1u);
  held.reset();
  io.run();
  EXPECT_EQ(notes, (std::vector<std::string>{"b"}));
  EXPECT_EQ(semaphore.available_permits(), 1u);
}

TEST(AsyncSemaphore, PermitCountsAndRelease) {
  EXPECT_EQ(AsyncSemaphore::create(AsyncSemaphore::max_permits + 1).error(),
            SemaphoreError::PermitCountTooLarge);
  EXPECT_EQ(error_text(SemaphoreError::PermitCountTooLarge),
            "semaphore permit count exceeds the supported maximum");
  const AsyncSemaphore semaphore = AsyncSemaphore::create(2).value();
  SemaphorePermit first = semaphore.try_acquire().value();
  SemaphorePermit second = semaphore.try_acquire().value();
  EXPECT_FALSE(semaphore.try_acquire().has_value());
  first.release();
  first.release(); // releasing twice gives one unit back
  EXPECT_FALSE(first.held());
  EXPECT_EQ(semaphore.available_permits(), 1u);
  first = std::move(second); // the moved-from permit holds nothing
  EXPECT_EQ(semaphore.available_permits(), 1u);
  first = SemaphorePermit(); // assigning over a held permit gives its unit back
  EXPECT_EQ(semaphore.available_permits(), 2u);
}

TEST(AsyncSemaphore, AddedUnitsWakeWaitersAndWithheldUnitsAreSwallowedOnReturn) {
  asio::io_context io;
  const AsyncSemaphore semaphore = AsyncSemaphore::create(2).value();
  std::optional<SemaphorePermit> first = semaphore.try_acquire();
  std::optional<SemaphorePermit> second = semaphore.try_acquire();
  std::vector<std::string> notes;
  asio::co_spawn(io, take_and_note(semaphore, "a", &notes), asio::detached);
  io.poll();
  // Two units withheld while both are out: each one given back is swallowed.
  EXPECT_EQ(semaphore.withhold_permits(2), 0u);
  first.reset();
  second.reset();
  io.poll();
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(semaphore.available_permits(), 0u);
  // Three added: none withheld any more, the waiter gets one, two are free.
  semaphore.add_permits(3);
  io.run();
  EXPECT_EQ(notes, std::vector<std::string>{"a"});
  EXPECT_EQ(semaphore.available_permits(), 3u); // the waiter gave its unit back
  EXPECT_EQ(semaphore.withhold_permits(1), 1u);
  EXPECT_EQ(semaphore.available_permits(), 2u);
}

// Set on the thread that gives a unit back in the test below.
thread_local bool on_giving_thread = false;

using TrackedLoopExecutor = std::decay_t<decltype(asio::prefer(
    std::declval<asio::io_context::executor_type>(), asio::execution::outstanding_work.tracked))>;

// Runs everything on `loop`, like the loop's own executor, and counts each piece of the
// loop's work (a tracked copy) that is given up on the thread marked `on_giving_thread`.
class WorkCountingExecutor {
public:
  WorkCountingExecutor(asio::io_context& loop, std::atomic<int>& given_up_on_giver,
                       bool tracked = false) noexcept
      : loop_(&loop), given_up_on_giver_(&given_up_on_giver) {
    if (tracked) {
      work_.emplace(asio::prefer(loop.get_executor(), asio::execution::outstanding_work.tracked));
    }
  }
  WorkCountingExecutor(const WorkCountingExecutor& other) noexcept
      : WorkCountingExecutor(*other.loop_, *other.given_up_on_giver_, other.work_.has_value()) {}
  // A move hands the work over: only a copy that lets go of it counts.
  WorkCountingExecutor(WorkCountingExecutor&& other) noexcept
      : loop_(other.loop_), given_up_on_giver_(other.given_up_on_giver_),
        work_(std::move(other.work_)) {
    other.work_.reset();
  }
  WorkCountingExecutor& operator=(const WorkCountingExecutor&) = delete;
  WorkCountingExecutor& operator=(WorkCountingExecutor&&) = delete;
  ~WorkCountingExecutor() {
    if (work_ && on_giving_thread) {
      given_up_on_giver_->fetch_add(1);
    }
  }

  [[nodiscard]] asio::execution_context& query(asio::execution::context_t) const noexcept {
    return *loop_;
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  [[nodiscard]] asio::execution::outstanding_work_t
  query(asio::execution::outstanding_work_t) const noexcept {
    return work_ ? asio::execution::outstanding_work_t(asio::execution::outstanding_work.tracked)
                 : asio::execution::outstanding_work_t(asio::execution::outstanding_work.untracked);
  }
  [[nodiscard]] WorkCountingExecutor require(asio::execution::blocking_t::never_t) const noexcept {
    return *this;
  }
  [[nodiscard]] WorkCountingExecutor
  require(asio::execution::outstanding_work_t::tracked_t) const noexcept {
    return {*loop_, *given_up_on_giver_, true};
  }
  [[nodiscard]] WorkCountingExecutor
  require(asio::execution::outstanding_work_t::untracked_t) const noexcept {
    return {*loop_, *given_up_on_giver_, false};
  }

  template <class Function>
  void execute(Function function) const {
    asio::post(loop_->get_executor(), std::move(function));
  }

  friend bool operator==(const WorkCountingExecutor& a, const WorkCountingExecutor& b) noexcept {
    return a.loop_ == b.loop_ && a.work_.has_value() == b.work_.has_value();
  }
  friend bool operator!=(const WorkCountingExecutor& a, const WorkCountingExecutor& b) noexcept {
    return !(a == b);
  }

private:
  asio::io_context* loop_;
  std::atomic<int>* given_up_on_giver_;
  std::optional<TrackedLoopExecutor> work_;
};

// A unit given back on another thread goes to the waiter, and the waiter's loop keeps
// counting it as work until it has run there: the giving thread lets go of none of that
// loop's work. Had it the last of it, that thread would stop the loop itself, possibly
// only after the loop had been restarted for other work, which then ends at once.
TEST(AsyncSemaphore, AUnitGivenBackOnAnotherThreadLeavesTheWaitersWorkToItsLoop) {
  asio::io_context loop;
  std::atomic<int> given_up_on_giver = 0;
  const asio::any_io_executor executor(WorkCountingExecutor(loop, given_up_on_giver));
  const AsyncSemaphore semaphore = AsyncSemaphore::create(1).value();
  std::optional<SemaphorePermit> held = semaphore.try_acquire();
  std::vector<std::string> notes;
  asio::co_spawn(executor, take_and_note(semaphore, "a", &notes), asio::detached);
  loop.poll();
  ASSERT_EQ(semaphore.waiting_tasks(), 1u);

  std::thread([&held] {
    on_giving_thread = true;
    held.reset();
  }).join();
  loop.run_for(std::chrono::seconds(10));
  EXPECT_EQ(notes, std::vector<std::string>{"a"});
  EXPECT_EQ(given_up_on_giver.load(), 0);
  EXPECT_EQ(semaphore.available_permits(), 1u);
}

// Threads taking and giving back units without waiting while a task on a loop asks for
// one again and again, the loop run and restarted for each request: never more units out
// than the semaphore has, every request is served (a unit given back just as the task
// queues is not lost, and the thread giving it back never stops the restarted loop), and
// every unit is free again at the end.
TEST(AsyncSemaphore, UnitsTakenFromManyThreadsAreNeitherOverdrawnNorLost) {
  constexpr int kUnits = 2;
  constexpr int kRequests = 2000;
  const AsyncSemaphore semaphore = AsyncSemaphore::create(kUnits).value();
  std::atomic<int> out = 0;
  std::atomic<int> most = 0;
  // Joined on every way out, a failed request's too.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        if (std::optional<SemaphorePermit> permit = semaphore.try_acquire()) {
          const int now = out.fetch_add(1) + 1;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          out.fetch_sub(1);
        }
      }
    });
  }
  asio::io_context io;
  std::vector<std::string> notes;
  for (int i = 0; i < kRequests; ++i) {
    asio::co_spawn(io, take_and_note(semaphore, "t", &notes), asio::detached);
    io.run_for(std::chrono::seconds(10));
    io.restart();
    ASSERT_EQ(notes.size(), static_cast<std::size_t>(i + 1)) << "request " << i << " not served";
  }
  threads.clear();
  EXPECT_EQ(notes, std::vector<std::string>(kRequests, "t"));
  EXPECT_LE(most.load(), kUnits);
  EXPECT_EQ(semaphore.available_permits(), static_cast<std::uint64_t>(kUnits));
  EXPECT_EQ(semaphore.waiting_tasks(), 0u);
}

} // namespace
} // namespace kestrum
