/*
 * Keeps a mutex-guarded table from session handle to a weak reference to its share state, and
 * turns the removal of a session into a separate task that withdraws the share. The mutex covers
 * the table only; the share state is checked and handed to the task after it is released.
 */
#include "shares/runtime/share_session_cleanup.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "shares/runtime/share_session.hpp"

namespace kestrum {

namespace {

boost::asio::awaitable<void> withdraw_removed_share(std::shared_ptr<ShareSession> state) {
  if (std::optional<std::string> failed = state->withdraw()) {
    DiagnosticLine("KESTRUM_SHARE_SESSION_CLEANUP_FAILED").field("error_id", *failed).emit();
  }
  co_return;
}

} // namespace

void ShareSessionCleanup::track(const SessionHandle& handle,
                                const std::shared_ptr<ShareSession>& state) {
  const std::lock_guard lock(mutex_);
  sessions_[handle] = state;
  // Dead entries go in bulk: the first sweep comes at 64 entries, and if 50 survive the next waits
  // for 100, while 10 survivors put it back at 64.
  if (sessions_.size() >= sweep_at_) {
    std::erase_if(sessions_, [](const auto& entry) { return entry.second.expired(); });
    sweep_at_ = std::max(kFirstSweep, sessions_.size() * 2);
  }
}

void ShareSessionCleanup::session_removed(const SessionHandle& handle) noexcept {
  std::shared_ptr<ShareSession> state;
  {
    const std::lock_guard lock(mutex_);
    const auto found = sessions_.find(handle);
    if (found == sessions_.end()) {
      return;
    }
    // Locked into a variable of the outer scope, so if this is the last reference the share state
    // is destroyed after the mutex is released.
    state = found->second.lock();
    sessions_.erase(found);
  }
  if (!state || state->shares() == nullptr || !state->shares()->registered()) {
    return;
  }
  try {
    auto make_task = [state = std::move(state)](boost::asio::any_io_executor) mutable {
      return withdraw_removed_share(std::move(state));
    };
    (void)spawn_share_task(runtime_, "share-removal-cleanup", std::move(make_task));
  } catch (...) {
    // Out of memory: the session's own close, or the drop of its share, still ends it.
  }
}

std::size_t ShareSessionCleanup::tracked() const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      sessions_.begin(), sessions_.end(), [](const auto& entry) { return !entry.second.expired(); }));
}

} // namespace kestrum
