#pragma once

// GuildClock: time as the guild's timers see it (the 30-second handshake limits, the
// connector's retry delays) and the Unix seconds its records carry. The service uses the
// steady clock with Asio timers and the system clock; tests drive a clock of their own,
// so no test waits for real time.
//
// sleep_until must honour Asio cancellation: the guild races its sleeps against other
// waits and drops the one that lost. Thread-safe.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/wake_bell.hpp"

namespace kestrum {

// One timer of a task that waits on its WakeBell: it rings the bell once its deadline
// has come; setting it again replaces the deadline. No task and no coroutine per wait.
// Owned by one task; destroying it stops it.
class GuildAlarm {
public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~GuildAlarm() = default;
  virtual void set(time_point deadline) = 0;
};

class GuildClock {
public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~GuildClock() = default;
  [[nodiscard]] virtual time_point now() const = 0;
  // Seconds since the Unix epoch; 0 before 1970.
  [[nodiscard]] virtual std::uint64_t unix_seconds() const = 0;
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;
  // An alarm that rings `bell`, its timer on `executor`.
  [[nodiscard]] virtual std::unique_ptr<GuildAlarm> alarm(boost::asio::any_io_executor executor,
                                                          std::shared_ptr<WakeBell> bell) = 0;
};

// The steady and system clocks, sleeping on a timer of the awaiting task's executor.
[[nodiscard]] std::shared_ptr<GuildClock> system_guild_clock();

} // namespace kestrum
