#pragma once

// ManagementOutcome: how a management operation ended, as one unsigned 8-bit code.
//
//   code  meaning                                          word           audit
//   255   done                                             "ok"           success
//   0, 1  a service part, the console session, storage or  "unavailable"  failure
//         a background job is missing or failed
//   2     no such user, account or session                 "not_found"    rejected
//   3     the command or the service refused the change    "rejected"     rejected
//   4     the change conflicts with existing state         "conflict"     rejected
// Any other code is shown as "unavailable" (failure). Pure.

#include <cstdint>
#include <string_view>

#include "commands/command_status.hpp"
#include "persistence/activity/audit_events.hpp"

namespace kestrum {

enum class ManagementOutcome : std::uint8_t {
  Unavailable = 0,
  Unusable = 1,
  NotFound = 2,
  Rejected = 3,
  Conflict = 4,
  Done = 255,
};

[[nodiscard]] std::string_view outcome_result_word(ManagementOutcome outcome) noexcept;
[[nodiscard]] AuditOutcome audit_outcome_of(ManagementOutcome outcome) noexcept;
// Done for a command that was done, Rejected for a refusal, Unavailable for a failure.
[[nodiscard]] ManagementOutcome outcome_of_command(CommandStatus status) noexcept;

} // namespace kestrum
