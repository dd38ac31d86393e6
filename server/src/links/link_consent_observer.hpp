#pragma once

// LinkConsentObserver: how the session runtime lets linked servers learn that a user's
// login consent changed. The observer the service start builds
// (`QueuedLinkConsentObserver`) queues the name exactly as given for the consent relay
// task and returns at once; once that task has ended the change is dropped silently.
// Thread-safe.

#include <string>
#include <string_view>

#include "accounts/login_consent_store.hpp"
#include "links/relay_queue.hpp"

namespace kestrum {

// The consent store's observer (accounts/login_consent_store.hpp) on the link side.
class LinkConsentObserver : public ConsentObserver {
public:
  // "LinkConsentObserver" with its fields.
  [[nodiscard]] virtual std::string debug() const = 0;
};

class QueuedLinkConsentObserver final : public LinkConsentObserver {
public:
  explicit QueuedLinkConsentObserver(RelaySender<std::string> changes)
      : changes_(std::move(changes)) {}

  // "LinkConsentObserver { changes: open }" or "... closed }".
  [[nodiscard]] std::string debug() const override;
  void consent_changed(std::string_view username) override;

private:
  RelaySender<std::string> changes_;
};

} // namespace kestrum
