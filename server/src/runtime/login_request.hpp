#pragma once

// LoginRequest: one validated login as a session hands it to the registered session
// runtime (the payload of session event 0; the runtime's side calls it the validated
// login). Everything is owned: the login frame (whose payload the decoded fields view),
// the settings snapshot, the attempt record, and the ends through which the runtime
// reaches the session: its outbox sender, its close-signal sender and the sending end of
// its login-outcome queue. Moved, never copied.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "extension/xkp_session_flags.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/session/login.hpp"
#include "registry/session_close_signal.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_outbox.hpp"
#include "runtime/login_attempt.hpp"
#include "runtime/login_outcome.hpp"
#include "settings/live_settings_cells.hpp"
#include "transport/transport_kind.hpp"

namespace kestrum {

struct LoginRequest {
  protocol::Frame frame;          // the type-2 frame; `message` views its payload
  protocol::LoginRequest message; // decoded
  LoginPolicy settings;           // the live settings snapshot at the login
  LoginAttemptRecord attempt;
  boost::asio::ip::tcp::endpoint peer_address;
  std::optional<boost::asio::ip::tcp::endpoint> local_address;
  SessionId session_id;
  BudgetedSender outbox_sender;
  CloseSignalSender close_signal_sender;
  LoginOutcomeSender login_outcome_sender;
  // Extension state the runtime needs.
  std::shared_ptr<XkpFingerprintCell> xkp_fingerprint_cell; // may be null
  std::shared_ptr<XkpPunchTable> xkp_punch_table;           // may be null
  bool xkp_login_flag = false;
  // The session takes part in the hash companion frames (9204 accepted), with its mask.
  bool xkp_hash_on = false;
  std::uint32_t xkp_capability_mask = 0;
  bool xkp_9274_on = false;
  bool xkp_9320_on = false;
  TransportKind transport = TransportKind::Plain; // what the session runs over
  bool utf8 = false;
  std::chrono::steady_clock::time_point login_deadline{};
};

} // namespace kestrum
