#pragma once

// Restart and reboot through the registered session runtime, for Elites and the console
// (the restart's row level, which the executor checks: dispatch/level_gate.hpp; the
// reboot weighs the requester itself, "permission denied" below Elite, nothing when the
// requester's ERROR notices are off and there is no route):
//
//   SelfRestart (800, 8104): writes the audit row "server.restart" (target "server-process") and
//       starts the restart through the runtime's ProcessControl; the process ends about half a
//       second later. A restart that cannot be started writes "KESTRUM_SELF_RESTART_DEGRADED
//       spawn-failed error=<text>" and the server goes on.
//   ForcedReboot (8128): only while the stored settings allow remote administration (else
//       "permission denied"); the first word must verify against the stored remote-administration
//       password hash. On a match the audit row "server.reboot" (target "host-os") is written and
//       the host reboots through ProcessControl on the blocking-work pool. A wrong or missing
//       password, a missing hash or unreadable settings answer nothing and write nothing. The
//       payload is never logged.
//
// Both answer the empty list when they go ahead. A requester that is gone ends the event
// with RuntimeFailure and no answer. The audit row is written before the restart or
// reboot starts, so the process's end cannot lose it, and once it is written the audit
// event "audit.recorded" follows (when the runtime has an operation log). A row that
// cannot be written is logged as "KESTRUM_SELF_RESTART_DEGRADED audit-write-failed" or
// "KESTRUM_FORCED_REBOOT_DEGRADED audit-write-failed", records no event and stops
// nothing. A reboot command that fails is ProcessControl's to log ("...
// trigger-failed error=<text>").

#include "runtime/session_event_handler.hpp"

namespace kestrum {

[[nodiscard]] SessionEventHandler run_self_restart_event;
[[nodiscard]] SessionEventHandler run_forced_reboot_event;

} // namespace kestrum
