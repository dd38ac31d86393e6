/*
 * Answers whether owed consent holds back a nick's transfers; a missing store answers false before
 * the settings are read.
 */
#include "delivery/transfers/consent_transfer_gate.hpp"

#include "core/diagnostic_line.hpp"

namespace kestrum {

bool ConsentTransferGate::blocks_transfer(std::string_view nick) const {
  if (!store_) {
    return false;
  }
  // One snapshot serves both the switches and the state lookup, so a change saved in between
  // cannot mix old and new settings.
  const std::shared_ptr<const LiveConsent> consent = consent_.read();
  if (!consent->settings.enabled || !consent->settings.transfer_block) {
    return false;
  }
  const auto status = load_login_consent_state(*store_, consent->settings, nick, consent_clock_now());
  if (!status) {
    DiagnosticLine("OPENNAP_CONSENT_DEGRADED").field("error_id", "state-unreadable").emit();
    return false;
  }
  return consent_owed(*status);
}

} // namespace kestrum
