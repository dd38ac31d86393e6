#pragma once

// ShareWriterHealth: the health of the share writer, shared by the writer and every
// submitter. Healthy (class byte 7) until the writer fails; then unhealthy with a
// failure class (0 to 6) for good: there is no restart, and from then on every checked
// submission is refused with that class ("submit-unhealthy") before anything is queued.
//
// Marking it unhealthy with class c: records c in the catalogue's health when that has
// no failure yet (share_storage_health.hpp); then, while the class byte is still 7, sets
// it to the catalogue's recorded class (the first failure of any connection wins, so
// the writer reports the same class as every reader) and stores that class in the
// watch value, which wakes its subscribers. The service's share-storage state watch is
// that value: its failure handler writes "KESTRUM_SHARE_STORAGE_FAILED" once.
//
// Thread-safe. The locks (the catalogue health's, this cell's, the watch value's) are
// taken one at a time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "async/watch_value.hpp"
#include "shares/catalogue/share_error.hpp"
#include "shares/catalogue/share_storage_health.hpp"
#include "shares/catalogue/share_storage_state.hpp"

namespace kestrum {

class ShareWriterHealth {
public:
  ShareWriterHealth(std::shared_ptr<ShareStorageHealth> storage,
                    std::shared_ptr<WatchValue<ShareStorageState>> watch)
      : storage_(std::move(storage)), watch_(std::move(watch)) {}

  // 7 while healthy, else the failure class.
  [[nodiscard]] std::uint8_t class_byte() const noexcept {
    const std::lock_guard lock(mutex_);
    return class_byte_;
  }
  // None while healthy.
  [[nodiscard]] std::optional<ShareStorageFailureClass> failure() const noexcept;

  void mark_unhealthy(ShareStorageFailureClass failure_class);

  [[nodiscard]] const std::shared_ptr<WatchValue<ShareStorageState>>& watch() const noexcept {
    return watch_;
  }

private:
  std::shared_ptr<ShareStorageHealth> storage_;
  std::shared_ptr<WatchValue<ShareStorageState>> watch_;
  mutable std::mutex mutex_;
  std::uint8_t class_byte_ = kShareHealthyClass;
};

} // namespace kestrum
