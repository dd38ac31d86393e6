/*
 * Maps command results to management outcomes, and those to the words and audit results shown for
 * them. Each switch ends in a default that reports failure, so an unlisted code is never taken for
 * success.
 */
#include "admin/management/management_outcome.hpp"

namespace kestrum {

std::string_view outcome_result_word(ManagementOutcome outcome) noexcept {
  switch (outcome) {
  case ManagementOutcome::Done:
    return "ok";
  case ManagementOutcome::NotFound:
    return "not_found";
  case ManagementOutcome::Rejected:
    return "rejected";
  case ManagementOutcome::Conflict:
    return "conflict";
  // Unavailable and Unusable both end here, as does a number outside the enum.
  default:
    return "unavailable";
  }
}

AuditOutcome audit_outcome_of(ManagementOutcome outcome) noexcept {
  switch (outcome) {
  case ManagementOutcome::Done:
    return AuditOutcome::Success;
  // The service worked but the change was turned down, which the audit keeps apart from a failure.
  case ManagementOutcome::NotFound:
  case ManagementOutcome::Rejected:
  case ManagementOutcome::Conflict:
    return AuditOutcome::Rejected;
  default:
    return AuditOutcome::Failure;
  }
}

ManagementOutcome outcome_of_command(CommandStatus status) noexcept {
  switch (status) {
  case CommandStatus::Done:
    return ManagementOutcome::Done;
  case CommandStatus::Refused:
    return ManagementOutcome::Rejected;
  default:
    return ManagementOutcome::Unavailable;
  }
}

} // namespace kestrum
