#pragma once

// The one process-wide lock over the work that shares fixed file names in the data root:
// restore staging ("pending-restore.sqlite.tmp"), uploads ("restore-upload.sqlite") and
// manifest back-fills ("<copy>.json.tmp"). Two of them at once would write into each
// other's files, so a second one does not wait: staging and uploads refuse at once, a
// back-fill leaves the count for a later view. The holder may be a coroutine that moves
// between threads, so this is a flag, not a mutex. Thread-safe.

#include <atomic>
#include <optional>
#include <utility>

namespace kestrum {

class BackupWorkLock {
public:
  BackupWorkLock(BackupWorkLock&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  BackupWorkLock& operator=(BackupWorkLock&&) = delete;
  ~BackupWorkLock() {
    if (held_) {
      flag().store(false, std::memory_order_release);
    }
  }

  // The lock, or none while someone else holds it.
  [[nodiscard]] static std::optional<BackupWorkLock> try_acquire() noexcept {
    if (flag().exchange(true, std::memory_order_acquire)) {
      return std::nullopt;
    }
    return BackupWorkLock();
  }

private:
  BackupWorkLock() noexcept = default;
  static std::atomic<bool>& flag() noexcept {
    static std::atomic<bool> held{false};
    return held;
  }

  bool held_ = true;
};

} // namespace kestrum
