#include "shares/search/query_rate_window.hpp"

#include <limits>

namespace kestrum {

bool QueryRateWindow::has_run_out(const Window& window, Clock::time_point now) noexcept {
  return now - window.started >= kWindowLength;
}

std::uint32_t QueryRateWindow::record(const SessionHandle& session, bool reset,
                                      Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // A run-out window never counts: the session's own is restarted below whatever its
  // age, so the sweep of the others only bounds the table and may wait a window length.
  if (now >= next_sweep_) {
    std::erase_if(windows_, [now](const auto& entry) { return has_run_out(entry.second, now); });
    next_sweep_ = now + kWindowLength;
  }
  if (reset) {
    windows_.erase(session);
  }
  auto [found, inserted] = windows_.try_emplace(session, Window{now, 0});
  Window& window = found->second;
  if (!inserted && has_run_out(window, now)) {
    window = Window{now, 0};
  }
  if (window.count < std::numeric_limits<std::uint32_t>::max()) {
    ++window.count;
  }
  return window.count;
}

bool QueryRateWindow::admit(const SessionHandle& session, std::uint32_t limit,
                            Clock::time_point now) {
  return limit == 0 || record(session, false, now) <= limit;
}

} // namespace kestrum
