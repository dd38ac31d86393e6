/*
 * Decides whether a user's transfer is held back: the settings are checked first, and only then is
 * the user's consent state loaded, anew on each call.
 */
#include "delivery/consent_transfer_gate.hpp"

#include "core/diagnostic_line.hpp"

namespace kestrum {

bool ConsentTransferGate::blocks_transfer(std::string_view nick) const {
  if (!store_ || !settings_.enabled || !settings_.transfer_block) {
    return false;
  }
  const auto status = load_login_consent_state(*store_, settings_, nick, consent_clock_now());
  if (!status) {
    DiagnosticLine("OPENNAP_CONSENT_DEGRADED").field("error_id", "state-unreadable").emit();
    return false;
  }
  return consent_owed(*status);
}

} // namespace kestrum
