#pragma once

// AvailableUpdate: the newest published release the update check has found, shared
// between the update-check task (the one writer, publish_available_update) and its
// readers (the administration's update view, the notification-area icon). Empty until
// a check finds a newer release.
//
// Thread-safe: one mutex, held only for a copy or a swap; readers get owned copies.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "documents/available_release.hpp"
#include "json/json_document.hpp"

namespace kestrum {

// The update check service's reply: {"latest": AvailableRelease or null}; null and an
// absent key both mean that no release is offered; unknown keys are skipped; the
// sequence form needs its one element. Only read: a reply that does not read offers
// nothing, as one without a release.
struct CheckResponse {
  std::optional<AvailableRelease> latest;

  friend bool operator==(const CheckResponse&, const CheckResponse&) = default;
  static const JsonDocumentType<CheckResponse>& json_type();
};

class AvailableUpdate {
public:
  // A copy of the stored release; none while no release is stored.
  [[nodiscard]] std::optional<AvailableRelease> snapshot() const;

private:
  friend void publish_available_update(AvailableUpdate& update,
                                       std::optional<AvailableRelease> latest);
  mutable std::mutex mutex_;
  std::optional<AvailableRelease> release_;
};

// Stores the latest check's result (none: no newer release), replacing the previous one.
void publish_available_update(AvailableUpdate& update, std::optional<AvailableRelease> latest);

} // namespace kestrum
