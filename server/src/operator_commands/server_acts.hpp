#pragma once

// A server's own acts on a user, told as the server's.
//
// A linked server's console user acting over a link is that server itself: its
// administration page, its console, its own enforcement. So a level it sets, or a kill it
// makes, reaches a user here in the sentences this server uses for what a server does
// (the level notice 218 "Server <name> set your user level to <level name> (<level>).",
// the kill notice 255 "You were killed by server <name>."), naming that server, rather
// than as the act of an operator who happens to bear its console's name. An operator of a
// linked server who is a user there keeps the operator's sentences (the kill notice
// "You were killed.", the level notice naming the operator).
//
// Thread-safe; the runtime must outlive each call.

#include <optional>
#include <string>
#include <string_view>

#include "commands/user_command_operations.hpp"
#include "core/user_level.hpp"

namespace kestrum {

// The name users are shown of the linked server whose console user is the call's linked
// actor; none when the call has no linked actor, the actor is not at Console level, or
// the directory knows no route for its link.
[[nodiscard]] std::optional<std::string> acting_linked_server(const SessionRuntime& runtime,
                                                             const UserCommandCall& call);

// `name` now has `level`, set by the server users know as `server`: each of the user's
// terminals here is told with 218 (an ordinary notice within its byte budget; one
// "KESTRUM_LINK_LEVEL_NOTICE_DEGRADED target-notice" when a terminal could not take it),
// and the operators who watch level changes, the user's own terminals left out, with 94
// "<server> set <name> to level <level> (<level name>)" ("KESTRUM_LINK_LEVEL_NOTICE_DEGRADED"
// when one could not take it).
void tell_level_set_by_server(const SessionRuntime& runtime, std::string_view server,
                              const std::string& name, UserLevel level);

} // namespace kestrum
