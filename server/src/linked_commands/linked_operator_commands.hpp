#pragma once

// Operator and account commands of users behind a link, each run by the body the local
// command runs (operator_commands/, login/, commands/privileged_target_mutation) with a
// linked actor: the sender the executor's gate passed (linked_sender_gate.hpp) at the
// level of the command's row, as the directory holds it under the origin link. Those
// bodies re-confirm the actor after every await; the replies they build for it are
// dropped, and their relays carry the from-link flag, so this server never re-sends a
// command it was given: the flood relay passes an Executed command on.
//
// run_linked_operator_command (the OperatorCommand and PasswordAlter rows):
//   kill, nuke, muzzle and unmuzzle, level, unregister, alter password: Executed once
//        run; a nuke that could not run (a target or actor that changed, a store
//        failure) writes "KESTRUM_SERVER_LINK_COMMAND_DEGRADED error_id=linked-user-nuke"
//        and is Dropped.
//   register: Executed when the account was made, Answered when refused.
// run_linked_target_request (PortRequest, SpeedRequest): the data port or link speed
//   of the target the payload names; Executed.
// run_linked_own_password (OwnPassword) "<user> <password>": a password of at most 1,024
//   bytes without a control byte becomes the sender's: its directory entry keeps the
//   legacy encoding and the local account of that nick (when there is one) takes the
//   password; a failed lookup or store writes "KESTRUM_PASSWORD_CHANGE_DEGRADED
//   account-state". Executed in every case.
//
// Passwords are never written to a line and are wiped after use. The references must
// outlive the awaited call.

#include <boost/asio/awaitable.hpp>

#include "linked_commands/linked_command_context.hpp"
#include "linked_commands/linked_command_sender.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<LinkCommandOutcome>
run_linked_operator_command(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                            const LinkFrame& frame, const PrivilegedSender& sender);

[[nodiscard]] boost::asio::awaitable<LinkCommandOutcome>
run_linked_target_request(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                          const LinkFrame& frame, const PrivilegedSender& sender);

[[nodiscard]] boost::asio::awaitable<LinkCommandOutcome>
run_linked_own_password(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                        const LinkFrame& frame, const PrivilegedSender& sender);

} // namespace kestrum
