#pragma once

// Kill (message 610, '>admin kill'): an operator disconnects an online user.
//
// The actor must be a Moderator or above and the target's level strictly below the
// actor's; an Elite target that is a linked server's console attached here cannot be
// killed. Replies go to the actor only for refusals (on the route, or as a 404 unless its
// ERROR notices are off): "permission denied", "wrong number of arguments", "user <name>
// is not online". On success the operators subscribed to kill notices are told, the
// command is relayed to the linked servers (a failed relay writes
// "KESTRUM_USER_KILL_DEGRADED link-broadcast" and stops nothing), and every terminal of a
// local target gets "You were killed." pushed past its byte budget and is closed. A kill
// by a linked server's console user is that server's: "You were killed by server
// <its name>." (server_acts.hpp).
//
// After every await (the attached consoles, the relay) the actor and the target are read
// again; when either changed (gone, another level, another session) the command ends
// without effect and without a reply.
//
// Thread-safe; the runtime must outlive the awaited step.

#include <boost/asio/awaitable.hpp>

#include "commands/command_status.hpp"
#include "commands/user_command_operations.hpp"

namespace kestrum {

// The command's reply frames with its status (commands/command_status.hpp).
[[nodiscard]] boost::asio::awaitable<CommandResult>
kill_user_with_status(const SessionRuntime& runtime, UserCommandCall call);

} // namespace kestrum
