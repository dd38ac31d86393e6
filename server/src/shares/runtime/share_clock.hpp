#pragma once

// ShareClock: time as the share runtime's timers see it (the spool's quiet flush, the
// hold of a departed session's shares). The service uses the steady clock with Asio
// timers; tests drive a clock of their own, so no test waits for real time.
//
// sleep_until must honour Asio cancellation: the share runtime's tasks are cancelled at
// shutdown while they sleep (a cancelled sleep ends by throwing operation_aborted).
// Thread-safe.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace kestrum {

class ShareClock {
public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~ShareClock() = default;
  [[nodiscard]] virtual time_point now() const = 0;
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;
};

// The steady clock, sleeping on a timer of the awaiting task's executor.
[[nodiscard]] std::shared_ptr<ShareClock> steady_share_clock();

} // namespace kestrum
