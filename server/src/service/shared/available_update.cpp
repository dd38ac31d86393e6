#include "service/shared/available_update.hpp"

#include <utility>

namespace kestrum {

const JsonDocumentType<CheckResponse>& CheckResponse::json_type() {
  using D = CheckResponse;
  static const JsonDocumentType<D> type("CheckResponse", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::latest>("latest"),
                                        });
  return type;
}

std::optional<AvailableRelease> AvailableUpdate::snapshot() const {
  const std::lock_guard lock(mutex_);
  return release_;
}

void publish_available_update(AvailableUpdate& update, std::optional<AvailableRelease> latest) {
  std::optional<AvailableRelease> previous;
  {
    const std::lock_guard lock(update.mutex_);
    previous = std::exchange(update.release_, std::move(latest));
  }
  // `previous` is released here, outside the lock.
}

} // namespace kestrum
