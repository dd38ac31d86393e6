#pragma once

// Ghost eviction: when a new login of a registered nick takes the name over from an older
// terminal of the same user that no longer answers (a ghost), that terminal is evicted:
// it is told why it is disconnected, the operators are told (and the linked servers, as
// a remote wallop of the KILL category), its registry entry gets the departure mark
// the caller chose, and it is closed; when asked, the user's other terminals are closed
// with it. The callers (the ghost reclaim, the ghost command) decide that a ghost exists
// and which one.
//
// Order of the steps:
//   1. the kill notice GHOST_TARGET_KICK ("killed by {actor}: ghosting") is rendered in
//      the runtime's protocol language, written lossily in the ghost's code page, framed
//      as a message 404, and a slot of the ghost's outbox is reserved for it; when any of
//      that fails (the ghost's queue is full or gone), "KESTRUM_GHOST_DEGRADED
//      target-notice" is written and the ghost will only be closed by its close signal;
//   2. with `close_all_terminals`, the user's other terminals are taken now;
//   3. the operator notice GHOST_KILL_WALLOP_2 ("{actor} killed {target}: {reason}",
//      reason GHOST_KILL_WALLOP "ghosting") goes to the operators who take KILL notices
//      (label "KESTRUM_GHOST_DEGRADED") and is relayed to the linked servers as a remote
//      wallop of the KILL category (6), whatever the local delivery gave;
//   4. when the ghost has left the registry meanwhile, nothing more happens;
//   5. the linked servers are told that the user went offline (LinkHook::user_offline)
//      when the user has no terminal left: with `close_all_terminals`, or when the ghost
//      has no other terminal; a failed answer writes "KESTRUM_GHOST_DEGRADED
//      offline-broadcast";
//   6. the departure mark is written into its entry (the close request that its close
//      sequence reads), the kill notice is pushed into its reserved slot as a final
//      notice (the session writes it and ends; the byte budget is not asked) or, without
//      one, the ghost's close signal is raised; and the terminals taken in step 2 are
//      closed with the same text.
//
// A ghost on a linked server (evict_remote_ghost) gets the operator notice and the
// remote wallop; then, while the link and slot that reported it still own the nick, the
// linked servers are told it went offline, it is removed from the user directory (and
// leaves its channels) and its hotlist watchers get a sign-off.
// Thread-safe as far as the runtime's handles are; no lock is held across a wait.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "delivery/directory/user_directory.hpp"
#include "registry/session_close_signal.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_record.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/notice_frames.hpp"

namespace kestrum {

// The ghost terminal, as a registry snapshot gives it.
struct GhostTerminal {
  SessionHandle handle;
  std::string name;
  bool utf8 = false;
  BudgetedSender outbox;
  CloseSignalSender control;
};

// The ghost terminal of a snapshot.
[[nodiscard]] GhostTerminal ghost_terminal_of(const SessionSnapshot& snapshot);

// A ghost on a linked server: the nick, and the link and slot that reported it.
using RemoteGhost = RemoteUserLocation;

// The mark written into the ghost's registry entry before it is closed: what its close
// sequence reports as the reason. A ghost reclaim's detail carries the new connection's
// peer port in its high and local port in its low 16 bits.
struct DepartureMark {
  CloseRequestKind kind = CloseRequestKind::GhostKill;
  std::uint32_t detail = 0;

  friend bool operator==(const DepartureMark&, const DepartureMark&) = default;
};

// The mark of a ghost reclaimed by a connection with these ports.
[[nodiscard]] constexpr DepartureMark ghost_reclaim_mark(std::uint16_t new_peer_port,
                                                         std::uint16_t new_local_port) noexcept {
  return DepartureMark{CloseRequestKind::GhostReclaimed,
                       (std::uint32_t{new_peer_port} << 16) | std::uint32_t{new_local_port}};
}

// Evicts `target` (see the file comment). `actor` is the name shown as the one who
// evicts it; `wallop_fields` go with the operator notice into the operation log. Pass
// named values moved in, never temporaries (see docs/ARCHITECTURE.md on coroutine
// arguments).
[[nodiscard]] boost::asio::awaitable<void>
evict_ghost(const SessionRuntime& runtime, std::string actor, GhostTerminal target,
            NoticeFields wallop_fields, DepartureMark departure_mark, bool close_all_terminals);

// Evicts a ghost on a linked server (see the file comment); same argument rules.
[[nodiscard]] boost::asio::awaitable<void> evict_remote_ghost(const SessionRuntime& runtime,
                                                              std::string actor, RemoteGhost target,
                                                              NoticeFields wallop_fields);

} // namespace kestrum
