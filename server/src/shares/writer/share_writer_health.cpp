/*
 * Keeps the writer's class byte in step with the catalogue's recorded failure and announces the
 * change through the watch value.
 */
#include "shares/writer/share_writer_health.hpp"

namespace kestrum {

std::optional<ShareStorageFailureClass> ShareWriterHealth::failure() const noexcept {
  const std::uint8_t byte = class_byte();
  if (byte >= kShareHealthyClass) {
    return std::nullopt;
  }
  return static_cast<ShareStorageFailureClass>(byte);
}

void ShareWriterHealth::mark_unhealthy(ShareStorageFailureClass failure_class) {
  storage_->record(failure_class);
  const ShareStorageFailureClass recorded = storage_->failure().value_or(failure_class);
  bool changed = false;
  {
    const std::lock_guard lock(mutex_);
    if (class_byte_ >= kShareHealthyClass) {
      class_byte_ = share_class_byte(recorded);
      changed = true;
    }
  }
  // Just the call that moved the byte sets the watch, so later failures do not announce again.
  if (changed && watch_) {
    watch_->set(recorded);
  }
}

} // namespace kestrum
