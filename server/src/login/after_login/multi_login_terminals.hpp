#pragma once

// What the session runtime does across the terminals of one user:
//   - notify_multi_login: when a new terminal logs in and some of the user's terminals
//     come from another address, the new terminal and each terminal of another address
//     are told which other terminals exist (multi_login_notices.hpp decides and renders);
//   - the terminal re-check after a kill, a nuke or a ghost eviction: each terminal taken
//     before the action is looked up again, told why it is disconnected and closed (a
//     kill by a linked server is told by the link side, links/link_inbound_sink_departures.cpp);
//   - appending a field to NoticeFields for the notices.
//
// No lock is held while frames are queued; queues are never waited on (a full queue
// refuses at once). Thread-safe as far as the runtime's handles are.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/user_level.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_record.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

// Tells the user's terminals of the new terminal `session` about each other (see above):
// its terminals here and on linked servers (each endpoint the user directory reports of
// a remote one, with its login time), each line a message 404 encoded strictly in the
// receiver's encoding (a remote receiver's is its link route's, and one without a route
// is passed over); a receiver whose encoding cannot hold a line gets nothing. Remote
// receivers get their lines over their link, one delivery awaited after the other.
// Nothing when the session is gone or the user has no other terminal.
[[nodiscard]] boost::asio::awaitable<void> notify_multi_login(const SessionRuntime& runtime,
                                                              SessionHandle session);

// The terminal re-checks. For each snapshot, in order: look the terminal up again
// (skipped when gone, or with "KESTRUM_MULTI_LOGIN_DEGRADED error_id=terminal-recheck"
// when there is no registry); apply the variant's filter; with `cooldown` set, record the
// IPv4 address of a Leech or User terminal in the per-minute address set (with the live
// reconnect-cooldown switch); then queue the variant's text, rendered in the runtime's
// language, lossily encoded, as a final notice (the session writes it and ends). When no
// frame can be built or the queue refuses it, the terminal's close signal is raised.
//
// After a kill: only terminals whose current level is `level` (the level the cooldown test
// uses too); USER_KILL_TARGET, or SERVER_KICK naming `killing_server` when that is not
// empty (a server's kill rather than an operator's), then `reason_notice` when it is not
// empty (the operators' kill notice, so the user reads who killed them and why). The kill
// and nuke notices are
// pushed past the outgoing
// byte budget (a full queue closes the terminal instead). A kill notice that cannot be
// prepared (no frame within the payload limit, no place in the queue) writes
// "KESTRUM_USER_KILL_DEGRADED target-notice" and the terminal is closed without it.
void close_terminals_after_kill(const SessionRuntime& runtime,
                                std::span<const SessionSnapshot> terminals, bool cooldown,
                                UserLevel level, std::string_view reason_notice = {},
                                std::string_view killing_server = {});
// After a nuke: every terminal; USER_NUKE_TARGET.
void close_terminals_after_nuke(const SessionRuntime& runtime,
                                std::span<const SessionSnapshot> terminals, bool cooldown);
// After a ghost eviction: every terminal; GHOST_TARGET_KICK with `actor`.
void close_terminals_after_ghost_kill(const SessionRuntime& runtime,
                                      std::span<const SessionSnapshot> terminals, bool cooldown,
                                      std::string_view actor);

// `fields` with (id, text) appended, or unchanged when the text is empty once white space
// is trimmed at both ends; the text itself is stored untrimmed.
[[nodiscard]] NoticeFields push_notice_field(NoticeFields fields, std::uint8_t id, std::string text);
[[nodiscard]] NoticeFields push_notice_field_bytes(NoticeFields fields, std::uint8_t id,
                                                   std::string_view text);

} // namespace kestrum
