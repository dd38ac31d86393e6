#pragma once

// The registered session runtime's data-port and link-speed kinds:
//
//   45 SpeedChange               the 700 frame (a speed of 0 to 10): the requester's
//                                link speed through SessionRegistry::change_link_speed.
//   46 DataPortChange            the 703 frame: the requester's data port through
//                                SessionRegistry::change_data_port, with the payload
//                                text handed to the lifecycle consumer.
//   47 PrivilegedTargetMutation  the 613 or 625 frame of an operator: carried out by
//                                run_privileged_target_mutation
//                                (privileged_target_mutation.hpp), whose frames are the
//                                reply; a completed change goes to the linked servers
//                                (broadcast_privileged_target_to_links) while the actor
//                                is still the same session.
// SpeedChange and DataPortChange wait for the lifecycle consumer's answer and always reply
// the empty list. Their lines: "KESTRUM_SPEED_CHANGE_DEGRADED lifecycle-backpressure" (the queue
// had no place; nothing changed) or "... lifecycle" (no answer, or a failed change), and
// the same with KESTRUM_DATA_PORT_CHANGE_DEGRADED. PrivilegedTargetMutation writes
// "KESTRUM_PRIVILEGED_TARGET_MUTATION_DEGRADED actor-state" when the actor is gone and
// "... stale-actor-before-forward" when it changed before the relay. All complete with
// Completed.

#include "runtime/session_event_handler.hpp"

namespace kestrum {

[[nodiscard]] SessionEventHandler run_speed_change_event;

[[nodiscard]] SessionEventHandler run_data_port_change_event;

[[nodiscard]] SessionEventHandler run_privileged_target_mutation_event;

} // namespace kestrum
