#pragma once

// The level gate of the executor: a client message row's minimum level
// (runtime/client_message_table.hpp, `.minimum_level`), checked once for every event of
// the row's kind before its operation runs, whatever raised the event (the session, an
// in-band command, an administration action), so that no operation checks it again.
//
// The requester is the event's session as the registry holds it while it is committed
// (a closing session included). One below the level is refused with "permission
// denied" (the catalogue's PERMISSION_DENIED_BODY in the runtime's language, written
// lossily in the event's code page) as the row's `.below_level` says; the operation
// does not run. A requester that the registry does not hold (or an event without a
// session, a runtime without a registry) is the operation's to answer, as it answers a
// requester that is gone.
//
// Pure apart from one registry read; thread-safe.

#include <optional>

#include "runtime/client_message_table.hpp"
#include "runtime/session_event.hpp"

namespace kestrum {

struct SessionRuntime;

// The refusal of the event's requester when it is below `gate`'s level: the frames to
// answer with (empty while the form keeps quiet). None when the operation may run.
[[nodiscard]] std::optional<SessionReplyBlocks> refusal_below_level(const SessionRuntime& runtime,
                                                                    const SessionEvent& event,
                                                                    const LevelGate& gate);

} // namespace kestrum
