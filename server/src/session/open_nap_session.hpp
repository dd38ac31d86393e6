#pragma once

// One client session's per-connection state (OpenNapSession) and what the connection
// intake hands over to start it (SessionStart).
//
// `run_session_connection` (session_connection.hpp) builds the record, runs the session
// driver on it, writes the end-of-session lines and closes the transport. The record is
// pinned (its output side points at its own members) and lent by reference
// to the driver and the handlers for the whole run; nothing in it is shared with other
// tasks except the handles that say so (outbox budget, close signal, watches, queues,
// alive flag, extension records).
//
// The outgoing half of the session (transport, local write queue, traffic marks,
// oversize report set, input waiters, the accepted login's handle
// and alive flag, the user name of the log suffix) is the embedded SessionOutput of
// session_frame_writer.hpp; the close-sequence half (registry guard, phase, port change)
// is the embedded SessionClosing of session_close.hpp. Code that changes the identity or
// the accepted login goes through `set_identity` / `accept_login` so both halves agree.
//
// Not thread-safe: one task owns the record.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/blocking_pool.hpp"
#include "async/one_shot.hpp"
#include "async/ring_queue.hpp"
#include "async/shutdown_watch.hpp"
#include "core/diagnostic_line.hpp"
#include "core/share_figures.hpp"
#include "core/user_level.hpp"
#include "extension/extension_backup_flags.hpp"
#include "extension/xkp_session_flags.hpp"
#include "observability/operation_event_kind.hpp"
#include "protocol/frames/frame.hpp"
#include "registry/session_close_signal.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_outbox.hpp"
#include "runtime/login_outcome.hpp"
#include "runtime/session_error.hpp"
#include "runtime/session_event.hpp"
#include "session/answer_lanes.hpp"
#include "session/holder_proof_state.hpp"
#include "session/login_turns.hpp"
#include "session/message_type_report_set.hpp"
#include "session/open_nap_listener_context.hpp"
#include "session/session_close.hpp"
#include "session/session_frame_writer.hpp"
#include "session/session_io.hpp"
#include "session/session_step.hpp"
#include "session/session_wake.hpp"
#include "transport/session_transport.hpp"

namespace kestrum {

class OpenNapSettingsControl;
class VwbBackupService;

// A login's consent state as the consent store answers it: 0 not required, 1 consent
// required, 2 approved, 3 blocked after mistyped answers; an error text when the store
// cannot be read. Given the user name and the current Unix time in seconds.
using ConsentStateReader =
    std::function<std::expected<std::uint8_t, std::string>(std::string_view user, std::int64_t now)>;

// The services and values a session reads beyond the listener context. Each optional:
// without a settings control a login is refused (Infrastructure); without a pool the
// writer does not compress; without a consent reader no consent state is read; without
// an operation recorder the session records no operation event.
struct SessionServicesHandles {
  std::shared_ptr<OpenNapSettingsControl> settings_control;
  // The backup service that takes the session's backup messages; none: they are dropped.
  std::shared_ptr<VwbBackupService> vwb_backup;
  std::shared_ptr<BlockingPool> pool;
  ConsentStateReader consent_state;
  OperationEventRecorder operation_events;
  std::uint64_t proof_reply_timeout_secs = 30;
  std::chrono::nanoseconds post_login_event_delay{0};
  XkpDefaults xkp_defaults;
};

// What intake hands over; every field moves into the session.
struct SessionStart {
  std::unique_ptr<SessionTransport> stream; // plain TCP, TLS or the encrypted stream; never null
  OpenNapListenerContext context;
  SessionServicesHandles services;
  std::optional<std::string> replay_bytes; // the first frame's bytes as intake read them
  XkpFlags xkp_flags;
  std::optional<std::chrono::steady_clock::time_point> login_deadline;
  boost::asio::ip::tcp::endpoint peer_address;
  std::optional<boost::asio::ip::tcp::endpoint> local_address;
  std::shared_ptr<ShutdownWatch> shutdown; // may be null: never shuts down
  SessionEventSender session_events;
  LoginTurn login_turn; // taken for a first frame that is a login (login_turns.hpp)
};

// The armed flag and handle of the accepted login's registry guard, copied when the
// login is accepted. Only a session whose copied flag is set writes the abnormal-close
// line.
struct AcceptedLoginMark {
  bool armed = false;
  SessionHandle handle;
};

// One result of an extension hash request, in the order the client listed it: still
// waiting for the share writer (`reject_code` 0; `detail` holds the file name a writer
// refusal will quote), or a reject with its code and optional detail.
struct XkpHashResult {
  std::uint16_t reject_code = 0;
  std::optional<std::string> detail;
};

// The share writer's answer to an attach: one status byte per submitted entry; none when
// no answer came; the error id of a share failure.
using XkpAttachAnswer = std::expected<std::optional<std::vector<std::uint8_t>>, std::string>;

// An entry of the pending-reply queue (session_share_hashes.hpp): the results of one
// hash request and, when entries went to the share writer, the receiver of its answer.
// Served strictly in order by the logged-in wait.
struct PendingShareReply {
  std::vector<XkpHashResult> results;
  // The root of each result handed to the writer (reject code 0 when submitted), in order.
  std::vector<protocol::XkpHash> waiting_roots;
  std::optional<OneShotReceiver<XkpAttachAnswer>> reply;
  std::optional<XkpAttachAnswer> answer; // taken from `reply` once it came
};

// The two figures of a finished share-done request (files, bytes), or its failure id.
using ShareDoneResult = std::expected<ShareFigures, std::string>;

// An entry of the pending-work queue: a share-done request's result, awaited in order.
struct PendingShareWork {
  std::optional<OneShotReceiver<ShareDoneResult>> done;
  std::optional<ShareDoneResult> result; // taken from `done` once it came
};

// A frame typed into channel text that waits to be processed like a client frame;
// `channel` is the display name of the channel it was typed in, its frame note.
struct PendingRawFrame {
  protocol::Frame frame;
  std::string channel;
};

class OpenNapSession {
public:
  // Use make_open_nap_session.
  OpenNapSession(SessionStart& start, SessionIo io, BudgetedSender outbox_sender,
                 BudgetedReceiver outbox, LoginOutcomeChannel login_outcome,
                 std::pair<CloseSignalSender, CloseSignalReceiver> close_signal,
                 SessionId session_id);
  OpenNapSession(const OpenNapSession&) = delete;
  OpenNapSession& operator=(const OpenNapSession&) = delete;

  // --- Input
  SessionIo io;
  std::optional<std::string> replay_bytes;

  // --- Output (write queue, traffic marks, accepted handle, alive flag...); it writes
  // through io.stream.
  SessionOutput output;

  // --- Close sequence (registry guard, phase, port change, log suffix)
  SessionClosing closing;

  // --- Login
  AcceptedLoginMark accepted_login;
  std::optional<std::chrono::steady_clock::time_point> logged_in_at;
  std::optional<SessionIdentity> identity;
  std::shared_ptr<ShareSession> share_session;
  std::chrono::nanoseconds login_timeout{0};
  std::optional<std::chrono::steady_clock::time_point> login_deadline;
  std::chrono::nanoseconds post_login_event_delay{0};
  SessionId session_id;
  LoginOutcomeSender login_outcome_sender;
  LoginOutcomeReceiver login_outcome;
  // The loop's login turn, when the connection took it before the session was made
  // (login_turns.hpp); the driver holds it from then on.
  LoginTurn login_turn;

  // --- Outgoing queue and signals
  BudgetedReceiver outbox;
  BudgetedSender outbox_sender;
  CloseSignalReceiver close_signal;
  std::shared_ptr<ShutdownWatch> shutdown;
  SessionEventSender session_events;
  // The session's one wake-up: the outbox, the close signal, the login outcome, the
  // shutdown watch (subscribed at set-up, so a change between two waits is never
  // missed) and the socket ring its bell (session_wake.hpp).
  std::shared_ptr<SessionWake> wake;

  // --- Reports and limits
  MessageTypeReportSet unknown_types_reported;
  std::uint64_t proof_reply_timeout_secs = 30;

  // --- Extension protocol
  XkpFlags xkp;
  std::array<std::uint16_t, 2> xkp_payload_limits{};
  bool utf8 = false; // the session's text encoding: true UTF-8, false CP932
  bool xkp_backup_member = false;
  // Whether the backup exchange can serve this session, recorded once at its first
  // extension negotiation; its registry flag goes with every backup request.
  ExtensionBackupFlags xkp_backup_flags;
  bool share_warned = false;
  std::shared_ptr<XkpFingerprintCell> xkp_fingerprint_cell; // set when 9205 is accepted
  std::shared_ptr<XkpPunchTable> xkp_punch_table;           // set when 9270 is accepted
  // Roots whose holder proof failed with a removal in this session: an attach naming one
  // is refused with code 4.
  std::set<std::array<std::uint8_t, 32>> failed_proof_roots;
  // The holder-proof schedule and the outstanding challenge (holder_proof_state.hpp);
  // the reply time-out is fixed at set-up.
  HolderProofState holder_proof;

  // --- Addresses, the listener's inline lane and services (the rest of the listener
  // context is read once at set-up, so the session keeps no copy of it)
  boost::asio::ip::tcp::endpoint peer_address;
  std::optional<boost::asio::ip::tcp::endpoint> local_address;
  std::shared_ptr<const InlineEventLane> inline_events;
  SessionServicesHandles services;

  // --- Driver working state
  std::optional<SessionHandle> share_session_key;
  RingQueue<protocol::Frame> unpacked_frames;
  std::optional<protocol::Frame> held_frame;
  RingQueue<PendingShareReply> pending_replies;
  RingQueue<PendingShareWork> pending_work;
  // Written by the public channel text handler, taken up by the driver as its next frame.
  std::optional<PendingRawFrame> pending_raw_frame;
  // Events this session ran on the inline lane since it last let other tasks run, and
  // their reckoned bytes (session_message_handlers.cpp).
  std::uint64_t inline_run_count = 0;
  std::uint64_t inline_burst_bytes = 0;
  // The replies of those events, one pair after another over one kept state.
  OneShotRecycler<SessionReplyBlocks> inline_replies;
  // The reason the close sequence gave back, once it has run.
  std::optional<SessionError> final_reason;
  // The answers of share requests still coming, forwarded while the session goes on
  // (answer_lanes.hpp); let go when the session ends. Last: cold beside the fields of
  // the inline lane above.
  AnswerLanes answers;

  [[nodiscard]] SessionPhase phase() const noexcept { return closing.phase; }
  void set_phase(SessionPhase phase) noexcept { closing.phase = phase; }
  [[nodiscard]] std::uint64_t max_payload() const noexcept { return output.max_payload; }
  // The user level the session was given at login; none before login.
  [[nodiscard]] std::optional<UserLevel> user_level() const noexcept {
    return identity ? std::optional<UserLevel>(identity->level) : std::nullopt;
  }

  // Sets the identity and the user name of the session's lines.
  void set_identity(SessionIdentity next);
  // Records the accepted login's mark; the writer then takes messages addressed to it.
  void accept_login(AcceptedLoginMark mark);
};

// Runs the close sequence with `stop` once and returns its final reason; a later call
// returns that same reason without running anything.
[[nodiscard]] boost::asio::awaitable<SessionError> end_open_nap_session(OpenNapSession& session,
                                                                      SessionError stop);

// The reason of a 16-bit close code (Rejected codes 0 to 3 with no message type;
// RegisteredLoginRejected as InvalidLogin). Codes that are not close codes read as Io.
[[nodiscard]] SessionError session_error_of(SessionStep code) noexcept;

// The user and address part of the session's diagnostic lines ("user=- " before login).
[[nodiscard]] SessionLogSuffix session_log_suffix(const OpenNapSession& session);

// The diagnostic line `event` ("KESTRUM_...") with the session's "user=" and "ip=" fields.
[[nodiscard]] DiagnosticLine session_line(std::string_view event, const OpenNapSession& session);
// The same line followed by a bare `word` (a reason or refusal id without a key).
[[nodiscard]] DiagnosticLine session_line_with_word(std::string_view event,
                                                    const OpenNapSession& session,
                                                    std::string_view word);

// The login timeout a session of `context` is given (none set: zero), at most what a
// duration of nanoseconds holds.
[[nodiscard]] std::chrono::nanoseconds login_timeout_of(const OpenNapListenerContext& context);

// A session's login deadline: `deadline` when one was set (intake's), else `timeout` from
// now, or far ahead when that cannot be represented.
[[nodiscard]] std::chrono::steady_clock::time_point
login_deadline_from(std::optional<std::chrono::steady_clock::time_point> deadline,
                    std::chrono::nanoseconds timeout);

// Builds the record of set-up steps 1 to 8 on `executor`: Rejected(Framing) when the
// context's frame limits are invalid (nothing else is built then). Moves out of `start`
// only on success.
[[nodiscard]] std::expected<std::unique_ptr<OpenNapSession>, SessionError>
make_open_nap_session(SessionStart& start, const boost::asio::any_io_executor& executor);

// Whether `frame` is a browse request (211) naming `user_name` as its target, compared
// after Unicode lower-casing of both.
[[nodiscard]] bool is_self_browse(const protocol::Frame& frame, std::string_view user_name);

} // namespace kestrum
