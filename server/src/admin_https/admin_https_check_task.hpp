#pragma once

// The scheduled administration HTTPS check: after a first delay (30 s in the product),
// a scheduled_check pass on the blocking-work pool, then a wait until the next check is
// due (admin_https_check_wait_secs), the service's check wake rings or the provider
// link's change signal does (an account, host or primary host changed), and again. It
// runs until cancelled (the serve body cancels it when it ends).
//
// Lines: "KESTRUM_ADMIN_HTTPS_DEGRADED stage=check join=<what>" for a lost pass,
// "KESTRUM_ADMIN_HTTPS_DEGRADED stage=check error=<variant>" for a failed one.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "admin_https/admin_https_service.hpp"
#include "async/blocking_pool.hpp"

namespace kestrum {

struct AdminHttpsCheckTaskInputs {
  std::shared_ptr<AdminHttps> https; // not null
  BlockingPool* pool = nullptr;      // not null
  std::chrono::steady_clock::duration first_delay = std::chrono::seconds(30);
  // Unix seconds now; tests move it.
  std::function<std::int64_t()> clock;
};

[[nodiscard]] boost::asio::awaitable<void> admin_https_check_task(AdminHttpsCheckTaskInputs inputs);

} // namespace kestrum
