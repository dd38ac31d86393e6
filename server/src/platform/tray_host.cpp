/*
 * Moves the sources into the handle and destroys them on stop.
 */
#include "platform/tray_host.hpp"

#include <utility>

namespace kestrum {

std::optional<TrayHandle> start_tray(TrayStatusProviders providers) {
  return TrayHandle(std::move(providers));
}

void stop_tray(TrayHandle& handle) noexcept {
  handle.providers_.reset();
}

} // namespace kestrum
