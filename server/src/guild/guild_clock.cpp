#include "guild/guild_clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace kestrum {

namespace asio = boost::asio;

namespace guild_clock_detail {
namespace {

class SystemGuildClock final : public GuildClock {
public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  // Fractions dropped; 0 before 1970.
  std::uint64_t unix_seconds() const override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

} // namespace
} // namespace guild_clock_detail

std::shared_ptr<GuildClock> system_guild_clock() {
  return std::make_shared<guild_clock_detail::SystemGuildClock>();
}

} // namespace kestrum
