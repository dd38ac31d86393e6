#pragma once

// SetOnceWeak<T>: how the service start's hooks refer to a service installed after the
// hook was built. The first store wins and later stores are ignored; reading upgrades
// the weak reference, so a hook never keeps the service alive and an empty or dead
// reference reads as none (the step that needs it is then skipped). Thread-safe.

#include <memory>
#include <mutex>
#include <utility>

namespace kestrum {

template <class T>
class SetOnceWeak {
public:
  // False when a reference was stored before (this one is ignored).
  bool set(std::weak_ptr<T> target) {
    const std::lock_guard lock(mutex_);
    if (stored_) {
      return false;
    }
    stored_ = true;
    target_ = std::move(target);
    return true;
  }

  // The target while it lives; null when never set or already gone.
  [[nodiscard]] std::shared_ptr<T> upgrade() const {
    const std::lock_guard lock(mutex_);
    return target_.lock();
  }

private:
  mutable std::mutex mutex_;
  std::weak_ptr<T> target_;
  bool stored_ = false;
};

} // namespace kestrum
