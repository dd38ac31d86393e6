#pragma once

// Set user level (606 "<target> <level>", '>admin level'): an operator changes a user's
// level: its registered account, every online terminal and its channel memberships.
//
// The actor must be a Moderator or above; the new level and the target's level (online,
// else the account's) must both be strictly below the actor's, so an Admin can make
// Moderators and only the Console Elites. Level words are digits 0 to 5 or the level
// names. An attached console of a linked server keeps its level, except that it may be
// made Elite. Refusals (on the route, or 404s unless the actor's ERROR notices are off):
// "permission denied", "wrong number of arguments", "Invalid user level: <word>", "No such
// user" (offline and unregistered), the attached-console text. On success the account is
// stored first, then the online terminals and memberships follow (with the channel
// visibility notices of a cloaked user), the runtime's text channel is given the name,
// the command is relayed to the linked servers and the operators subscribed to level
// notices are told; the actor gets nothing.
//
// A user behind a link is changed on the linked servers through the relay only; here
// its account (when it has one) is stored.
//
// Thread-safe; the runtime must outlive the awaited step.

#include <boost/asio/awaitable.hpp>

#include "commands/user_command_operations.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<UserCommandOperations::Frames>
set_user_level_command(const SessionRuntime& runtime, UserCommandCall call);

} // namespace kestrum
