#pragma once

// Nuke (611: kill and deregister the account) and unregister (8124: deregister without
// disconnecting) of a user by an operator.
//
// The actor must be a Moderator or above, and the target's level (online, and that of
// its registered account) strictly below the actor's; one's own name is judged by the
// account alone, so the actor's own account is never touched. A target of Admin level or
// above that is a linked server's console attached here is refused with the attached-
// console text. Refusals (on the route, or 404s unless the actor's ERROR notices are
// off): "[<alias>] nuke failed: permission denied" / "[<alias>] unregister failed:
// permission denied", "permission denied" for an account not below the actor, "wrong
// number of arguments" (nuke) or "Invalid arguments" (unregister) without a target. A
// name neither online nor registered ends the command silently.
//
// Nuke: an online target's terminals get "You were nuked." past their byte budget and
// are closed; the account (when there is one) is deregistered; the operators subscribed
// to kill notices are told (also for an online user without an account). Unregister:
// the account is deregistered and an online target stays connected, marked unregistered
// (a user behind a link: its directory entry goes back to User level);
// the operators subscribed to level notices are told. Both relay themselves to the linked
// servers; a failed relay stops nothing. After every await the actor and the target are
// read again; a change ends the command silently.
//
// Thread-safe; the runtime must outlive the awaited step.

#include <boost/asio/awaitable.hpp>

#include "commands/command_status.hpp"
#include "commands/user_command_operations.hpp"

namespace kestrum {

// Nuke: the reply frames with the command's status (commands/command_status.hpp).
[[nodiscard]] boost::asio::awaitable<CommandResult>
nuke_user_with_status(const SessionRuntime& runtime, UserCommandCall call);

// Unregister: the same. A name neither online nor registered is Failed.
[[nodiscard]] boost::asio::awaitable<CommandResult>
unregister_user_with_status(const SessionRuntime& runtime, UserCommandCall call);

} // namespace kestrum
