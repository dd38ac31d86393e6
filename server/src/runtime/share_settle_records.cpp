#include "runtime/share_settle_records.hpp"

#include <utility>

#include "registry/session_lifecycle_sink.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

ShareSettleMark::ShareSettleMark(SessionHandle handle,
                                 std::shared_ptr<SettleDeadlineMap> settle_deadlines,
                                 std::shared_ptr<ShareActivityMap> share_activity,
                                 std::shared_ptr<const SessionRegistry> sessions,
                                 std::chrono::seconds settle_delay) noexcept
    : handle_(handle), settle_deadlines_(std::move(settle_deadlines)),
      share_activity_(std::move(share_activity)), sessions_(std::move(sessions)),
      settle_delay_(settle_delay) {}

void push_settle_deadline(SettleDeadlineMap& deadlines, const SessionHandle& handle,
                          std::chrono::steady_clock::time_point now,
                          std::chrono::seconds settle_delay) {
  const std::lock_guard lock(deadlines.mutex);
  if (const auto it = deadlines.entries.find(handle); it != deadlines.entries.end()) {
    it->second = now + settle_delay;
  }
}

ShareSettleMark::~ShareSettleMark() {
  if (!settle_deadlines_ || !share_activity_ || !sessions_) {
    return; // moved from
  }
  try {
    push_settle_deadline(*settle_deadlines_, handle_, std::chrono::steady_clock::now(),
                         settle_delay_);

    const std::lock_guard lock(share_activity_->mutex);
    // A session that ended while its message was handled gets no activity entry.
    if (!sessions_->snapshot_by_session(handle_)) {
      return;
    }
    const std::uint64_t now = lifecycle_unix_seconds();
    share_activity_->entries[handle_].last_seen = now;
  } catch (...) {
    // Out of memory while inserting: the activity is not recorded this time.
  }
}

SettleDeadlineGuard::~SettleDeadlineGuard() {
  if (deadlines_) {
    const std::lock_guard lock(deadlines_->mutex);
    deadlines_->entries.erase(handle_);
  }
}

ShareActivityGuard& ShareActivityGuard::operator=(ShareActivityGuard&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    activity_ = std::move(other.activity_);
  }
  return *this;
}

void ShareActivityGuard::release() noexcept {
  if (const std::shared_ptr<ShareActivityMap> activity = std::move(activity_)) {
    const std::lock_guard lock(activity->mutex);
    activity->entries.erase(handle_);
  }
}

} // namespace kestrum
