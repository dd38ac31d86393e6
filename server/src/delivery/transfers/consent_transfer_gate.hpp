#pragma once

// The transfer relays' consent port over the login consent store: while consent and its
// transfer block are on, a user whose consent is still owed (Pending or Banned) may not
// request transfers. A state that cannot be read never blocks ("OPENNAP_CONSENT_DEGRADED
// error_id=state-unreadable"). The settings are read from the live consent cell at each
// request, so a saved change holds from the next one. Blocks for one SQLite read while
// the block is on. Thread-safe.

#include <memory>
#include <string_view>

#include "accounts/login_consent_store.hpp"
#include "delivery/gates/transfer_context.hpp"
#include "settings/live_settings_cells.hpp"

namespace kestrum {

class ConsentTransferGate final : public TransferConsentGate {
public:
  ConsentTransferGate(std::shared_ptr<const LoginConsentStore> store, LiveConsentCell consent)
      : store_(std::move(store)), consent_(std::move(consent)) {}

  [[nodiscard]] bool blocks_transfer(std::string_view nick) const override;

private:
  std::shared_ptr<const LoginConsentStore> store_;
  LiveConsentCell consent_;
};

} // namespace kestrum
