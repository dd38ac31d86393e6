#include "accounts/vantrel_tarnid.hpp"

#include "core/diagnostic_line.hpp"

namespace kestrum {

bool verify_tarnid_login(const TarnidVerifier& verifier, std::string_view user_name,
                         std::string_view password) {
  auto accepted = verifier.check(user_name, password);
  if (!accepted) {
    DiagnosticLine("KESTRUM_VANTREL_TARNID_DEGRADED").field("error_id", "storage").emit();
    return false;
  }
  return *accepted;
}

} // namespace kestrum
