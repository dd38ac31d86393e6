#pragma once

// What follows a cloak change once the session registry has made it: the operators who
// take CLOAK notices are told (CLOAKED or UNCLOAKED, user-mode bit 0x8000), the guild
// peers are shown the user's presence again when the guild runtime is present, and the
// user's own notice (CLOAK_SELF or UNCLOAK_SELF) goes to the requesting terminal as the
// reply and to the user's other terminals within their outgoing byte budgets.
//
// Failures never reach the user; each is one diagnostic line:
//   KESTRUM_CLOAK_DEGRADED sibling-notice     the notice could not be framed for a terminal
//   KESTRUM_CLOAK_DEGRADED other-terminals    an other terminal's outbox refused it
// The channels the user is in show the cloak state they had at join until the channel
// registry offers a visibility update.
//
// Thread-safe; never waits.

#include <optional>

#include "registry/session_changes.hpp"
#include "registry/session_handle.hpp"
#include "runtime/session_event.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

struct SessionRuntime;

// The reply frames of the requesting terminal `requester` (its notice through `route`
// when one is given, else a 404).
[[nodiscard]] SessionReplyBlocks finish_cloak_change(const SessionRuntime& runtime,
                                                     const CloakChange& change,
                                                     const SessionHandle& requester,
                                                     const std::optional<NoticeTarget>& route,
                                                     bool utf8);

} // namespace kestrum
