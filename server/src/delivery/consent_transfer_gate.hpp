#pragma once

// The transfer relays' consent port over the login consent store: while consent and its
// transfer block are on, a user whose consent is still owed (Pending or Banned) may not
// request transfers. A state that cannot be read never blocks ("OPENNAP_CONSENT_DEGRADED
// error_id=state-unreadable"). Blocks for one SQLite read. Thread-safe.

#include <memory>
#include <string_view>

#include "accounts/login_consent_store.hpp"
#include "delivery/transfer_context.hpp"
#include "documents/login_consent.hpp"

namespace kestrum {

class ConsentTransferGate final : public TransferConsentGate {
public:
  ConsentTransferGate(std::shared_ptr<const LoginConsentStore> store, ConsentSettings settings)
      : store_(std::move(store)), settings_(std::move(settings)) {}

  [[nodiscard]] bool blocks_transfer(std::string_view nick) const override;

private:
  std::shared_ptr<const LoginConsentStore> store_;
  ConsentSettings settings_;
};

} // namespace kestrum
