#include "guild/guild_clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/unix_time.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace guild_clock_detail {
namespace {

class TimerAlarm final : public GuildAlarm {
public:
  TimerAlarm(asio::any_io_executor executor, std::shared_ptr<WakeBell> bell)
      : timer_(std::move(executor)), bell_(std::move(bell)) {}
  ~TimerAlarm() override { timer_.cancel(); }
  void set(time_point deadline) override {
    timer_.expires_at(deadline); // cancels the wait for the earlier deadline
    timer_.async_wait([bell = std::weak_ptr<WakeBell>(bell_)](const boost::system::error_code& error) {
      if (error) {
        return;
      }
      if (const auto live = bell.lock()) {
        live->ring();
      }
    });
  }

private:
  asio::steady_timer timer_;
  std::shared_ptr<WakeBell> bell_;
};

class SystemGuildClock final : public GuildClock {
public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  // Fractions dropped; 0 before 1970.
  std::uint64_t unix_seconds() const override { return unix_seconds_now(); }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::unique_ptr<GuildAlarm> alarm(asio::any_io_executor executor, std::shared_ptr<WakeBell> bell) override {
    return std::make_unique<TimerAlarm>(std::move(executor), std::move(bell));
  }
};

} // namespace
} // namespace guild_clock_detail

std::shared_ptr<GuildClock> system_guild_clock() {
  return std::make_shared<guild_clock_detail::SystemGuildClock>();
}

} // namespace kestrum
