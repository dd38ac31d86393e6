#pragma once

// ListenerGroup: accept tasks started together from one configuration and stopped
// together (the meta-port and extended-report listeners, the trap ports). The stop sets
// the group's stop watch, waits for the tasks in start order with one common time limit
// (5 seconds from the start of the stop) and cancels each task still running when its
// turn comes after the limit; a task already ended is collected at once even after the
// limit. It completes only when every task has ended, never fails and logs nothing.

#include <chrono>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"
#include "async/task_handle.hpp"
#include "async/watch_value.hpp"

namespace kestrum {

template <class Config>
struct ListenerGroup {
  Config config;
  std::vector<TaskHandle<void>> tasks{};            // start order
  std::shared_ptr<WatchValue<bool>> stop =          // each task ends once it holds true
      std::make_shared<WatchValue<bool>>(false);
};

inline constexpr std::chrono::nanoseconds kListenerGroupStopLimit = std::chrono::seconds(5);

// Stops the group as described above; `limit` is the common time limit.
template <class Config>
boost::asio::awaitable<void> stop_listener_group(ListenerGroup<Config> group,
                                                 std::chrono::nanoseconds limit =
                                                     kListenerGroupStopLimit) {
  using namespace kestrum::race_operators;
  if (group.stop) {
    group.stop->set(true);
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer deadline(executor);
  deadline.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  for (const TaskHandle<void>& task : group.tasks) {
    if (task.outcome()) {
      continue;
    }
    if (deadline.expiry() > std::chrono::steady_clock::now()) {
      auto joined = task.join();
      auto expired = deadline.async_wait(boost::asio::use_awaitable);
      const std::variant<TaskOutcome<void>, std::monostate> first =
          co_await (std::move(joined) || std::move(expired));
      if (first.index() == 0) {
        continue;
      }
    }
    task.cancel();
    (void)co_await task.join();
  }
}

} // namespace kestrum
