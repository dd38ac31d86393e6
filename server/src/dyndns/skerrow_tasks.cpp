#include "dyndns/skerrow_tasks.hpp"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"
#include "async/task_handle.hpp"
#include "core/diagnostic_line.hpp"
#include "core/saturating_duration.hpp"
#include "core/unix_time.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

class SystemSkerrowTaskClock final : public SkerrowTaskClock {
public:
  asio::awaitable<void> wait(std::optional<std::chrono::seconds> delay, WakeBell* bell) override {
    using namespace kestrum::race_operators;
    const auto executor = co_await asio::this_coro::executor;
    if (!delay) {
      if (bell != nullptr) {
        co_await bell->wait();
      }
      co_return;
    }
    asio::steady_timer timer(executor, *delay);
    if (bell == nullptr) {
      co_await timer.async_wait(asio::use_awaitable);
      co_return;
    }
    (void)co_await (timer.async_wait(asio::use_awaitable) || bell->wait());
  }

  std::int64_t now() const override {
    return unix_secs_of(std::chrono::system_clock::now());
  }
};

// "KESTRUM_SKERROW_LINK_DEGRADED stage=<stage> <key>=<text>": a pass or poll that failed
// (key "error") or whose job threw (key "join").
void report_task_failure(std::string_view stage, std::string_view key, std::string_view text) {
  DiagnosticLine("KESTRUM_SKERROW_LINK_DEGRADED").field("stage", stage).field(key, text).emit();
}

// Waits through the clock unless the shutdown watch changes first; false when the task
// is to end.
asio::awaitable<bool> wait_or_end(SkerrowTaskClock& clock, std::optional<std::chrono::seconds> delay,
                                  WakeBell* bell, WatchSubscription<bool>& shutdown) {
  using namespace kestrum::race_operators;
  if (shutdown.current()) {
    co_return false;
  }
  auto waited = clock.wait(delay, bell);
  auto changed = shutdown.changed();
  const auto woken = co_await (std::move(waited) || std::move(changed));
  if (woken.index() == 1) {
    co_return false; // a change of the watch is only ever the shutdown
  }
  co_return !shutdown.current();
}

asio::awaitable<void> run_skerrow_update_task(std::shared_ptr<SkerrowLink> link, BlockingPool& pool,
                                              std::shared_ptr<SkerrowTaskClock> clock,
                                              WatchSubscription<bool> shutdown,
                                              std::chrono::seconds first_delay) {
  if (!co_await wait_or_end(*clock, first_delay, nullptr, shutdown)) {
    co_return;
  }
  for (;;) {
    const std::int64_t now = clock->now();
    auto job = [link, now] { return link->run_update(now, false); };
    try {
      auto pass = co_await pool.run(std::move(job));
      if (!pass) {
        report_task_failure("update", "error", error_debug(pass.error()));
      }
    } catch (const std::exception& failure) {
      report_task_failure("update", "join", failure.what());
    }
    if (!co_await wait_or_end(*clock, kSkerrowUpdatePeriod, &link->update_signal(), shutdown)) {
      co_return;
    }
  }
}

asio::awaitable<void> run_skerrow_registration_task(std::shared_ptr<SkerrowLink> link,
                                                    BlockingPool& pool,
                                                    std::shared_ptr<SkerrowTaskClock> clock,
                                                    WatchSubscription<bool> shutdown) {
  for (;;) {
    const std::int64_t now = clock->now();
    auto job = [link, now] { return link->poll_registration(now); };
    std::optional<std::chrono::seconds> delay = kSkerrowUpdatePeriod;
    try {
      auto poll = co_await pool.run(std::move(job));
      if (!poll) {
        report_task_failure("registration", "error", error_debug(poll.error()));
      } else if (poll->delay) {
        delay = std::chrono::duration_cast<std::chrono::seconds>(saturating_seconds(*poll->delay));
      } else {
        delay = std::nullopt; // nothing pending: only a new registration wakes the task
      }
    } catch (const std::exception& failure) {
      report_task_failure("registration", "join", failure.what());
    }
    if (!co_await wait_or_end(*clock, delay, &link->registration_signal(), shutdown)) {
      co_return;
    }
  }
}

} // namespace

std::shared_ptr<SkerrowTaskClock> system_skerrow_task_clock() {
  return std::make_shared<SystemSkerrowTaskClock>();
}

void spawn_skerrow_tasks(asio::any_io_executor executor, std::shared_ptr<SkerrowLink> link,
                         BlockingPool& pool, std::shared_ptr<SkerrowTaskClock> clock,
                         std::shared_ptr<WatchValue<bool>> shutdown,
                         std::chrono::seconds first_delay) {
  auto update = run_skerrow_update_task(link, pool, clock, shutdown->subscribe(executor), first_delay);
  (void)spawn_task(executor, "skerrow-update", std::move(update));
  auto registration =
      run_skerrow_registration_task(std::move(link), pool, std::move(clock), shutdown->subscribe(executor));
  (void)spawn_task(std::move(executor), "skerrow-registration", std::move(registration));
}

} // namespace kestrum
