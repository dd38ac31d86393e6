/*
 * Queues an owned copy of the name, since the view may not outlive the call, and ignores a failed
 * send.
 */
#include "links/link_consent_observer.hpp"

namespace kestrum {

std::string QueuedLinkConsentObserver::debug() const {
  return changes_.is_open() ? "LinkConsentObserver { changes: open }"
                            : "LinkConsentObserver { changes: closed }";
}

void QueuedLinkConsentObserver::consent_changed(std::string_view username) {
  (void)changes_.send(std::string(username));
}

} // namespace kestrum
