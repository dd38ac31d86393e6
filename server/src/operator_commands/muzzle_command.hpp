#pragma once

// Muzzle (622), unmuzzle (623) and the toggle (8108) of a user by an operator.
//
// The state lives on the online terminals of a local user, on the directory entry of a
// user behind a link, and in a registered account; the command keeps them the same. The
// actor must be a Moderator or above; muzzling needs the target's level (online, else
// the account's) strictly below the actor's; unmuzzling has no level rule. Replies
// (on the route, or as 404s unless the actor's ERROR notices are off): "permission
// denied", "wrong number of arguments", "No such user" (a toggle of a user who is not
// online, or a name neither online nor registered), "Already muzzled", "Not muzzled".
//
// On a change: the online side first (a remote entry by compare-and-set; when nothing
// changes there the command ends silently), then the account's stored flag (a failed
// write of an online user writes "KESTRUM_USER_MUZZLE_DEGRADED persistence" and goes on;
// of an offline user it ends the command silently); the operators subscribed to muzzle
// notices are told (with " : <reason>" when a reason was given), each terminal of a local
// target gets "You were muzzled: <reason>" or "You were unmuzzled.", and the command is
// relayed to the linked servers as 622 or 623. Nothing goes to the actor on success.
//
// Thread-safe; the runtime must outlive the awaited step.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/command_status.hpp"
#include "commands/user_command_operations.hpp"

namespace kestrum {

// The command's reply frames with its status (commands/command_status.hpp) and, when
// done, the muzzle state it left.
[[nodiscard]] boost::asio::awaitable<CommandResult>
muzzle_user_with_status(const SessionRuntime& runtime, UserCommandCall call);

// Tells each terminal of the local user `name` "You were muzzled: <reason>" or "You were
// unmuzzled."; "KESTRUM_USER_MUZZLE_DEGRADED target-notice" when none could take it.
void tell_muzzled_terminals(const SessionRuntime& runtime, std::string_view name, bool muzzled,
                            std::string_view reason);

} // namespace kestrum
