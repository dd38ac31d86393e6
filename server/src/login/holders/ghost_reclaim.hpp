#pragma once

// Ghost reclaim: a client that lost its connection without the server noticing leaves a
// ghost, a terminal that still holds the user's name but no longer answers. When the same
// registered user logs in again from the same address, the new login may take the name
// back from it.
//
// `reclaim_ghost_session` does that for one old terminal:
//   1. it proves that the new login owns the old terminal's account (one password job of
//      the login authority, with the handler slot lent back while it runs); a terminal
//      without an account, a wrong password or a failed check declines silently;
//   2. a terminal that has never answered a server ping is left alone (a probe could not
//      tell a slow client from a dead one);
//   3. it sends the old terminal a liveness probe (message 751 "server") through its
//      budgeted outbox and waits for the first of: the answer, the old session's end,
//      the wait running out (`ghost_probe_wait`), the new connection going away;
//   4. it writes one outcome line, "KESTRUM_GHOST_RECLAIM_<word> user=.. ip=.. <detail>
//      old_peer_port=.. old_local_port=.. new_peer_port=.. new_local_port=..", and
//   5. leaves an old terminal that answered alone, evicts one that did not answer (or
//      whose probe could not be sent or framed) with `evict_ghost`, and then waits, with
//      no time limit, until the old terminal has left the registry or the new connection
//      has gone.
//
// The admission steps of a login use it through `reclaim_ghost_for_admission` (a user
// with one terminal here) and `multi_login_terminal_check` (a user with several
// terminals, multi-login on). Only terminals at the new connection's address (same
// family, every byte equal, an IPv4-mapped address is not an IPv4 address), of a
// registered account and below Console are probed; the others are left as they are.
//
// Arguments given by reference must outlive the awaited call (name them; do not pass
// temporaries into these coroutines). The operations run on the caller's executor,
// inside the new login's event; they take no lock across a wait.
//
// This header also brings in the other two steps that admission calls on a name
// collision and on a refused unregistered login (login_name_collision.hpp,
// unregistered_login_wallop.hpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "accounts/vantrel_tarnid.hpp"
#include "core/network_address.hpp"
#include "login/refusals/login_name_collision.hpp"
#include "login/refusals/unregistered_login_wallop.hpp"
#include "registry/session_record.hpp"
#include "runtime/handler_slot.hpp"
#include "runtime/login_outcome.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

// What the reclaim needs of the new login.
struct GhostReclaimLogin {
  // The password the new login presented (the client's bytes). Never logged.
  std::string password;
  // The new connection's address and its peer and local TCP ports.
  IpAddress address;
  std::uint16_t peer_port = 0;
  std::uint16_t local_port = 0;
  // The end of the login time allowed to the new connection.
  std::chrono::steady_clock::time_point deadline{};
  // Closes when the new connection's session goes away.
  LoginConnectionWatch connection;
  // The login-by-key check; null when that feature is not configured.
  std::shared_ptr<const TarnidVerifier> tarnid;
};

// The result of one reclaim.
enum class GhostReclaimResult : std::uint8_t {
  NameFree = 0,            // the old terminal is gone
  Declined = 1,            // the old terminal stays
  NewConnectionClosed = 2, // the new connection went away meanwhile
};

// How a probe ended; the numbers are the outcome codes of the reclaim.
enum class GhostProbeOutcome : std::uint8_t {
  Answered = 0,      // "DECLINED pong_ms=<ms>"
  TimedOut = 1,      // "NO_PONG waited_ms=<ms> reason=timeout"
  QueueFull = 2,     // "NO_PONG waited_ms=0 reason=full"
  OldEnded = 3,      // "OLD_ENDED waited_ms=<ms>"
  NewClosed = 4,     // "NEW_CLOSED waited_ms=<ms>"
  NotEncodable = 5,  // no outcome line
  NeverAnswered = 6, // "DECLINED reason=never_answered_ping"
};

// How long a probe waits for its answer: half the time left until `deadline` (zero once
// it has passed), but no longer than `probe_limit_ms`. Pure.
[[nodiscard]] std::chrono::steady_clock::duration
ghost_probe_wait(std::chrono::steady_clock::time_point now,
                 std::chrono::steady_clock::time_point deadline,
                 std::uint64_t probe_limit_ms) noexcept;

// The reclaim of `old_terminal` (a snapshot of the registry) by `login` (see the file
// comment). `slot` is the new login's handler slot scope, lent back during the password
// job; null when the event runs outside a slot.
[[nodiscard]] boost::asio::awaitable<GhostReclaimResult>
reclaim_ghost_session(const SessionRuntime& runtime, HandlerSlotScope* slot,
                      const SessionSnapshot& old_terminal, const GhostReclaimLogin& login);

// Whether a terminal may be probed for `login`: the same address, a registered account,
// a level below Console.
[[nodiscard]] bool is_ghost_candidate(const SessionSnapshot& terminal,
                                      const IpAddress& login_address) noexcept;

// What the admission's reclaim step came to.
enum class AdmissionReclaim : std::uint8_t {
  // No committed terminal of the name here that may be probed: the name stays taken.
  NotApplicable,
  // The terminal was looked at and stays: the name stays taken.
  Declined,
  // The terminal is gone and `reserve_again` has run.
  Reclaimed,
  // The new connection went away; the login ends.
  NewConnectionClosed,
};

// The reclaim step of a login whose nickname is held here by one terminal: takes the
// preferred terminal of `nickname`, reclaims it when it is a candidate for `login`, and
// when the name is free runs `reserve_again` (admission's own look-up, guild question and
// reservation), once, before returning Reclaimed.
[[nodiscard]] boost::asio::awaitable<AdmissionReclaim>
reclaim_ghost_for_admission(const SessionRuntime& runtime, HandlerSlotScope* slot,
                            std::string_view nickname, const GhostReclaimLogin& login,
                            const std::function<void()>& reserve_again);

// What the multi-login terminal check came to.
struct MultiLoginTerminalCheck {
  bool reclaimed = false;               // at least one terminal was reclaimed
  bool new_connection_closed = false;   // the check stopped: the new connection went away
};

// The terminal check of a multi-login user: every terminal of `nickname`, in registry
// order, that is a candidate for `login` is reclaimed in turn; a terminal that stays
// does not stop the check, the new connection going away does.
[[nodiscard]] boost::asio::awaitable<MultiLoginTerminalCheck>
multi_login_terminal_check(const SessionRuntime& runtime, HandlerSlotScope* slot,
                           std::string_view nickname, const GhostReclaimLogin& login);

} // namespace kestrum
