#pragma once

// ShareStorageHealth: the share catalogue's sticky health. Healthy until the first
// failure that any catalogue step records; from then on failed with that first class
// for the rest of the process (later failures never change it, nothing makes it healthy
// again). Every reader and writer request of a failed catalogue is refused with
// "ensure-share-storage-healthy" and the recorded class.
//
// One cell per opened catalogue, shared by the storage handle, its connections and the
// writer's health (share_writer_health.hpp). Thread-safe: a read-write lock that is
// never held together with another lock.

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "shares/catalogue/share_error.hpp"

namespace kestrum {

class ShareStorageHealth {
public:
  // Records `failure_class` unless a failure is recorded already.
  void record(ShareStorageFailureClass failure_class) noexcept {
    const std::unique_lock lock(mutex_);
    if (!failure_) {
      failure_ = failure_class;
    }
  }

  // Records the failure's class and hands the failure back, so a step can
  // `return std::unexpected(health.fail(...))`.
  ShareStepFailure fail(ShareStepFailure failure) noexcept {
    record(failure.failure_class);
    return failure;
  }

  // None while healthy.
  [[nodiscard]] std::optional<ShareStorageFailureClass> failure() const noexcept {
    const std::shared_lock lock(mutex_);
    return failure_;
  }

private:
  mutable std::shared_mutex mutex_;
  std::optional<ShareStorageFailureClass> failure_;
};

} // namespace kestrum
