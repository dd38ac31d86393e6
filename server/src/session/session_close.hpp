#pragma once

// How a client session ends: the reason it stopped with (SessionError, session_error.hpp)
// refined by what the registry knows, the logout word recorded for it, the lines written
// about it, and whether its connection lingers before it is closed.
//
// The close sequence (`close_session`) runs once per session, on the session's own task,
// when its driver stops: it reads the close request that a part closing the session from
// outside left on the registry entry, records the logout word, leaves the backup
// exchange, ends the session in the registry through its clean-up guard and closes its
// share session. A failing registry or share step never stops the sequence; it only
// turns the final reason into RegistryCleanupFailed (first) or ShareCleanupFailed. At
// each of the registry step's two turns at the registry's lifecycle lock (the withdrawal,
// then the removal), when another session's end holds it, the loop's other work runs
// once before the step waits.
//
// Close requests (CloseRequest, session_record.hpp): GhostKill and GhostReclaimed are a
// ghost kill at login completion (GhostReclaimed carries the replacing connection's peer
// port in the high and its local port in the low 16 bits of the detail), StatsPushFull
// the statistics push that found the session's outbox full, TransferFlood the
// transfer-flood enforcement; MinimumShare and any other value read like TransferFlood.
// The login side calls the same thing a departure mark.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "observability/operation_event_kind.hpp"
#include "registry/session_record.hpp"
#include "registry/session_registry_end.hpp"
#include "runtime/session_error.hpp"
#include "runtime/share_settle_records.hpp"

namespace kestrum {

// The session's phase; it only moves forward.
enum class SessionPhase : std::uint8_t {
  Login = 0,     // before the login was sent
  Submitted = 1, // waiting for the login outcome
  LoggedIn = 2,
  Closed = 3,
};

// The replacing connection's ports of a ghost kill that named them.
struct PortChange {
  std::uint16_t new_peer_port = 0;
  std::uint16_t new_local_port = 0;

  friend bool operator==(const PortChange&, const PortChange&) = default;
};

struct ResolvedCloseReason {
  SessionError reason;
  std::optional<PortChange> port_change; // GhostReclaimed only

  friend bool operator==(const ResolvedCloseReason&, const ResolvedCloseReason&) = default;
};

// The reason a session stopped with, refined by its entry's close request: only a stop
// with Shutdown or Backpressure is refined; GhostKill and GhostReclaimed give GhostKill,
// StatsPushFull StatsPushFull, any other Shutdown; no request keeps the reason.
[[nodiscard]] ResolvedCloseReason resolve_close_reason(const SessionError& stop,
                                                       const CloseRequest& request) noexcept;

// The logout word of a (resolved) reason; Shutdown gives "server_stopped" while the
// server shuts down and "killed" otherwise.
[[nodiscard]] LogoutReason logout_reason(const SessionError& reason,
                                               bool shutting_down) noexcept;

// The id of the abnormal-close line, or empty for ends that write none.
[[nodiscard]] std::string_view abnormal_close_id(const SessionError& reason) noexcept;

// Who a session's diagnostic lines are about: the user name ("-" before one is known)
// and the peer's address.
struct SessionLogSuffix {
  std::string user = "-";
  std::string ip;
};

// "KESTRUM_SESSION_CLOSED_ABNORMALLY user=.. ip=.. reason=<id>" (a wrong message type
// adds " message_type=<type>"), or nothing for an end without an id. The caller writes it
// only for a session whose login was accepted.
void log_abnormal_close(const SessionError& reason, const SessionLogSuffix& suffix);

// Whether the connection is kept open for a while after this end before it is closed:
// LoginTimeout, RegisteredLoginRejected and Rejected other than Framing, so the client
// can read the refusal.
[[nodiscard]] bool lingers_after_end(const SessionError& reason) noexcept;

// What the close sequence works on: the parts of the session record it reads and
// changes. The two steps whose services live elsewhere come as awaited callables, set
// only when the session takes part in them.
struct SessionClosing {
  // Set after an accepted login; released after the registry handle (and so, when the
  // record is dropped, destroyed after it), once no share message can add an entry.
  ShareActivityGuard share_activity;
  std::optional<SessionCleanupGuard> registry_handle; // set after an accepted login
  SessionPhase phase = SessionPhase::Login;
  std::optional<PortChange> port_change;
  SessionLogSuffix log_suffix;
  std::function<bool()> shutting_down; // the service's shutdown flag; unset reads false
  // Leaves the backup-storage exchange on the blocking pool; answers the task's error
  // text when that task failed.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> backup_leave;
  // Closes the share session; answers the share error's id when that failed.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> share_close;
  // Records the logout of an accepted login with its word (the operation event
  // logout.completed); unset: nothing is recorded.
  std::function<void(LogoutReason)> record_logout;
};

// The close sequence (see the file comment): returns the final reason. Afterwards the
// phase is Closed and the registry handle and both callables are released.
[[nodiscard]] boost::asio::awaitable<SessionError> close_session(SessionClosing& session,
                                                                 SessionError stop);

} // namespace kestrum
