/*
 * Tells the JSON layer how a release record and the check response around it are read, and keeps
 * the latest published release behind a mutex. A writer replaces the whole optional in one step
 * and a reader takes its own copy, so neither sees half an update.
 */
#include "service/available_update.hpp"

#include <utility>

namespace kestrum {

const JsonDocumentType<AvailableRelease>& AvailableRelease::json_type() {
  using D = AvailableRelease;
  // Built on the first call, which the language makes thread-safe, and shared by reference
  // afterwards.
  static const JsonDocumentType<D> type("AvailableRelease", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::version>("version"),
                                            json_field<&D::released>("released").defaulted(),
                                            json_field<&D::url>("url").defaulted(),
                                            json_field<&D::sha256>("sha256").defaulted(),
                                            json_field<&D::notes>("notes").defaulted(),
                                        });
  return type;
}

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
  // The copy is made while the lock is still held, because locals are destroyed only after the
  // return value is built.
  return release_;
}

void publish_available_update(AvailableUpdate& update, std::optional<AvailableRelease> latest) {
  std::optional<AvailableRelease> previous;
  {
    const std::lock_guard lock(update.mutex_);
    // An empty `latest` clears the stored release.
    previous = std::exchange(update.release_, std::move(latest));
  }
  // `previous` is released here, outside the lock.
}

} // namespace kestrum
