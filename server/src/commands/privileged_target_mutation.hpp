#pragma once

// An operator's change of another user's data port (613, Admin or above) or link speed
// (625, Moderator or above), for a requester session of this server or for an operator
// behind a link (linked_commands/), one implementation for both.
//
// Checks in order, each rejection a 404 for a session requester whose ERROR notices are
// on (a linked actor is never answered), outcome Rejected: the requester's level
// ("permission denied" for a speed, "alter_port(): permission denied" for a port); an
// empty target or value ("Invalid arguments"); a speed outside 0 to 10 ("Invalid
// speed"); a target nick that does not decode ("invalid arguments"); a target that is
// not online (the offline reply); a target not below the requester ("permission denied",
// or "alter port failed: permission denied"); a port that does not read ("<value> is an
// invalid port", the value as typed); a speed the target already has ("<target>'s speed
// is already <value>", no notice; a local target's other terminals are brought to that
// speed first, so all of them show it).
//
// Then a session requester must still be who it was (else Abandoned). A target behind a
// link is left to its own server (Completed, nothing else here). A local target's speed
// or port goes through the registry's lifecycle change; a new port also goes to the
// target's other terminals and, as a 613 carrying the value exactly as typed, to every
// local terminal of the target. The operators subscribed to change notices are told
// ("<actor> changed <target>'s speed to <n>." / "... data port to <port>: <comment>").
// Lines after the change: "KESTRUM_PRIVILEGED_TARGET_MUTATION_DEGRADED" with
// speed-lifecycle, speed-target-gone, speed-sibling error=..., data-port-lifecycle,
// data-port-sibling error=..., target-notification.
//
// Thread-safe; the runtime outlives the awaited step.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/user_level.hpp"
#include "protocol/session/data_port.hpp"
#include "registry/session_handle.hpp"
#include "runtime/session_event.hpp"

namespace kestrum {

struct SessionRuntime;

// Who asks: a session of this server (its handle), or an operator behind a link
// (no handle; its liveness is the linked command's to check).
struct PrivilegedTargetRequester {
  std::optional<SessionHandle> session;
  std::string nick;
  UserLevel level = UserLevel::User;
};

struct PrivilegedTargetMutationRequest {
  PrivilegedTargetRequester requester;
  protocol::DataPortRequest command; // views into bytes the caller keeps alive
  bool utf8 = false;                 // the requester's text encoding
};

enum class PrivilegedTargetOutcome : std::uint8_t { Completed = 0, Rejected = 1, Abandoned = 2 };

struct PrivilegedTargetMutationResult {
  SessionReplyBlocks frames;
  PrivilegedTargetOutcome outcome = PrivilegedTargetOutcome::Abandoned;
};

[[nodiscard]] boost::asio::awaitable<PrivilegedTargetMutationResult>
run_privileged_target_mutation(const SessionRuntime& runtime,
                               PrivilegedTargetMutationRequest request);

} // namespace kestrum
