#pragma once

// Operator and account commands of users behind a link, each run by the body the local
// command runs (operator_commands/, login/, commands/privileged_target_mutation) with a
// linked actor: the sender as the directory holds it under the origin link. Those
// bodies re-confirm the actor after every await; the replies they build for it are
// dropped, and their relays carry the from-link flag, so this server never re-sends a
// command it was given: the flood relay passes an Executed command on.
//
//   610 kill, 611 nuke, 622/623 muzzle and unmuzzle, 606 level, 8124 unregister
//        the sender checked (Moderator); a refused sender ends with the check's
//        outcome. Executed once run; a nuke that could not run (a target or actor that
//        changed, a store failure) writes "KESTRUM_SERVER_LINK_COMMAND_DEGRADED
//        error_id=linked-user-nuke" and is Dropped.
//   613/625 data port and link speed: the payload must hold the target and the value
//        ("KESTRUM_LINK_PRIVILEGED_TARGET_DROPPED error_id=invalid-payload", NotExecuted),
//        then the sender (Admin for 613, Moderator for 625; a refusal writes the same
//        event with the check's word, message_type, origin and generation); Executed.
//   701 own password "<user> <password>": with a sender of any level and a password of
//        at most 1,024 bytes without a control byte, the sender's directory entry keeps
//        its legacy encoding and the local account of that nick (when there is one)
//        takes the password; a failed lookup or store writes
//        "KESTRUM_PASSWORD_CHANGE_DEGRADED account-state". Executed in every case.
//   753 alter password "<target> <password> ...": NotExecuted without the two fields,
//        Dropped for a refused sender (Admin needed), else Executed.
//   10200 register: Executed when the account was made, Answered when refused.
//
// Passwords are never written to a line and are wiped after use. Other types answer
// none (not this family's). The references must outlive the awaited call.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "linked_commands/linked_command_context.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<std::optional<LinkCommandOutcome>>
run_linked_operator_command(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                            const LinkFrame& frame);

} // namespace kestrum
