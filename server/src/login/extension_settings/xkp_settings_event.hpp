#pragma once

// The registered session runtime's XkpSettings: an extension client asks for
// the settings that govern it (message 9207). The event carries XkpSettingsContent; the
// reply is build_xkp_settings_reply (xkp_settings_reply.hpp) for the requesting user:
// its level from the registry, registered when its session has an account, a friend
// when the login authority finds that account on the friend list (a failed lookup only
// drops the friend exemption), and whether the event's peer is on a local network. The
// settings are read once per request, on the login authority's blocking work.
//
// A requester the registry no longer holds, or an event without its content, gets one
// 9209 "0". Completes with Completed.

#include "runtime/session_event_handler.hpp"

namespace kestrum {

[[nodiscard]] SessionEventHandler run_xkp_settings_event;

} // namespace kestrum
