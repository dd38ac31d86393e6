#pragma once

// Alter password (message 753 "<target> <password> <reason>"): an Admin or above sets
// another registered user's password.
//
// Refusals go to the requester as 404s, none to a requester whose ERROR notices are off:
// "permission denied" below Admin; the runtime's fixed refusal ("Invalid arguments") for
// a request without its three fields or with a password the store cannot take (more than
// 1024 bytes, a control byte); "invalid arguments" for a target that does not decode;
// "alter password failed: permission denied" for a target whose level is not below the
// requester's; the offline reply for a target without an account; "permission denied"
// for a linked server's console attached here. An operator behind a link needs no
// reason field. On success the
// password is stored (set by the requester), the target's live terminals remember it,
// the operators subscribed to change notices are told (text 107 keeps its literal "$3"),
// and the request is relayed to the linked servers; the requester gets nothing.
//
// The password is never written to a diagnostic line and is wiped after use. A target
// that changed (gone, another level) after the account lookup is left alone, silently.
//
// Thread-safe; the runtime must outlive the awaited step.

#include <boost/asio/awaitable.hpp>

#include "commands/user_command_operations.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<UserCommandOperations::Frames>
alter_user_password(const SessionRuntime& runtime, UserCommandCall call);

} // namespace kestrum
