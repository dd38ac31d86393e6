#include "admin_https/admin_https_check_task.hpp"

#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking_step.hpp"
#include "async/race.hpp"
#include "core/diagnostic_line.hpp"
#include "core/unix_time.hpp"

namespace kestrum {

namespace asio = boost::asio;

asio::awaitable<void> admin_https_check_task(AdminHttpsCheckTaskInputs inputs) {
  using namespace kestrum::race_operators;
  const std::function<std::int64_t()> clock =
      inputs.clock ? inputs.clock : std::function<std::int64_t()>(&unix_time_now_secs);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(inputs.first_delay);
  co_await timer.async_wait(asio::use_awaitable);
  for (;;) {
    auto pass = [https = inputs.https, now = clock()] { return https->scheduled_check(now); };
    auto outcome = co_await run_blocking_step(*inputs.pool, std::move(pass));
    if (!outcome) {
      DiagnosticLine("KESTRUM_ADMIN_HTTPS_DEGRADED")
          .field("stage", "check")
          .field("join", "blocking work lost")
          .emit();
    } else if (!*outcome) {
      DiagnosticLine("KESTRUM_ADMIN_HTTPS_DEGRADED")
          .field("stage", "check")
          .field("error", error_text(outcome->error()))
          .emit();
    }
    auto next = [https = inputs.https]() -> std::optional<std::int64_t> {
      auto state = load_admin_https_state(https->database());
      return state ? next_admin_https_check_at(*state) : std::nullopt;
    };
    const auto next_at = co_await run_blocking_step(*inputs.pool, std::move(next));
    const std::int64_t wait =
        admin_https_check_wait_secs(next_at ? *next_at : std::nullopt, clock());
    timer.expires_after(std::chrono::seconds(wait));
    if (WakeBell* link_change = inputs.https->link_change_signal()) {
      (void)co_await (timer.async_wait(asio::use_awaitable) ||
                      inputs.https->check_wake().wait_code() || link_change->wait_code());
    } else {
      (void)co_await (timer.async_wait(asio::use_awaitable) ||
                      inputs.https->check_wake().wait_code());
    }
  }
}

} // namespace kestrum
