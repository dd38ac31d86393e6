#pragma once

// The session frame writer: every block of encoded frames a client session sends leaves
// through `write_session_frames`. It drops frames larger than the session's active
// payload limit (logging once per type), packs runs of result frames into compressed
// containers when the client negotiated them (xkp_compression.hpp), writes the block to
// the transport and keeps the session's traffic marks. `write_outbox_message` writes one
// message of the session's outgoing queue by its kind, `drain_local_outbox` writes the
// messages the session set aside while it was busy, and `write_frame_list` encodes and
// writes a list of frames.
//
// Block grammar: *frame [ tail ], frames as in protocol/frames/frame.hpp; a tail is 1 to 3
// stray bytes or a frame cut short.
//
// Outcomes are SessionStep values: SessionStep::Continue, or a close code that ends the
// session (PeerClosed for a reset, aborted or broken connection, Io for every other
// transport error, Shutdown, Backpressure, Rejected(Framing) for a frame that cannot be
// encoded). While a write waits for the transport the writer still serves, in this
// order, the shutdown watch (true: Shutdown), the close signal (raised: Backpressure)
// and the outbox: a message that arrives meanwhile goes into the local write queue,
// whose refusal ends the write. The writer waits on the session's one bell
// (session_wake.hpp), which the socket rings once it is writable again and the outbox,
// the close signal and the shutdown watch ring when they change; a writer used without
// a session makes such a wake-up at its first stalled write.
//
// Diagnostic lines (fields after the event name: user= ip= then the event's own):
//   KESTRUM_FRAME_OVERSIZE_DROPPED message_type= payload_bytes= limit=   once per type
//   KESTRUM_FRAME_UNPARSED_TAIL bytes=
//   KESTRUM_XKP_PACK_WORKER_FAILED error=
//   KESTRUM_SLOW_WRITE message_type= waited_ms=                          once per session
//
// Everything here runs on the session's own task; only packing runs on the blocking
// pool, on a copy of the block. Not thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "async/shutdown_watch.hpp"
#include "observability/counters.hpp"
#include "protocol/frames/frame.hpp"
#include "registry/session_close_signal.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_outbox.hpp"
#include "session/message_type_report_set.hpp"
#include "session/session_step.hpp"
#include "session/session_traffic_marks.hpp"
#include "session/session_wake.hpp"
#include "session/session_write_queue.hpp"
#include "transport/session_transport.hpp"

namespace kestrum {

// The outgoing side of a client session: the fields the writer reads and keeps. The
// session record owns one; handles it borrows (transport, pool, outbox, close signal)
// must outlive it.
struct SessionOutput {
  SessionTransport* transport = nullptr;
  BlockingPool* pool = nullptr;                       // runs the packing
  std::shared_ptr<ShutdownWatch> shutdown;            // may be empty: never shuts down
  ShutdownCache shutdown_cache;                       // reads `shutdown` without its lock
  std::shared_ptr<SessionWake> wake;                  // the session's; made when missing
  const CloseSignalReceiver* close_signal = nullptr;  // may be null: never raised
  CloseSignalSender close_signal_sender;
  BudgetedReceiver* outbox = nullptr;                 // may be null: nothing arrives
  LocalWriteQueue write_queue{0};
  // How many messages at the front of `write_queue` were set apart before the frame
  // being handled (set_apart_waiting): every frame written from then on goes behind them.
  std::size_t set_apart = 0;
  std::shared_ptr<ActivityHistory> activity; // counts the bytes written; optional

  std::uint64_t payload_limit = protocol::kWireMaxPayload; // the active limit L
  std::uint64_t max_payload = protocol::kWireMaxPayload;   // for frames the session encodes
  bool compress_on = false;
  std::uint64_t compress_min_bytes = 512; // threshold T
  std::chrono::nanoseconds login_timeout{std::chrono::seconds(60)}; // slow-write threshold
  bool slow_write_reported = false;
  MessageTypeReportSet oversize_types_reported;
  TrafficMarks traffic;

  // For the log suffix: the user name (empty before login: "-") and the peer's address.
  std::string user_name;
  std::string peer_ip;

  // The accepted login of this session.
  std::optional<SessionHandle> accepted_login;

  // Filled for the driver: liveness probes waiting for the client's answer
  // (handle_server_pong fires them).
  std::vector<OutboxSignal> pending_probes;
  // Connection checks that found the client's connection closed: held unfired until the
  // session's end has taken it out of the registry, so that dropping them tells each
  // asker the name is free.
  std::vector<OutboxSignal> departure_watchers;
};

// Writes one block of encoded frames as described above.
[[nodiscard]] boost::asio::awaitable<SessionStep> write_session_frames(SessionOutput& output,
                                                                       std::string_view block);

// Encodes each frame under max_payload and writes it, in order; the first failure ends
// the list (an encoding failure gives Rejected(Framing)).
[[nodiscard]] boost::asio::awaitable<SessionStep>
write_frame_list(SessionOutput& output, const std::vector<protocol::Frame>& frames);

// Writes one outgoing message by its kind (see OutboxMessage::Kind).
[[nodiscard]] boost::asio::awaitable<SessionStep> write_outbox_message(SessionOutput& output,
                                                                       OutboxMessage message);

// Where a write run's later messages come from: takes the messages `run` still wants
// into the slots of `into`, in order, counts them in `run`, and answers how many it took;
// fewer than `into` holds once nothing more is waiting (BudgetedReceiver::try_recv_run).
using OutboxRunSource =
    std::function<std::size_t(std::span<OutboxMessage> into, OutboxRunTake& run)>;

// Writes `message` by its kind; when it carries plain frames, the plain-frame messages
// that `take_next` gives right behind it go out with it as one block (up to 64 KiB),
// each frame as `write_session_frames` would write it. The first message of another kind
// that `take_next` gives ends the run and is written after the block. Messages taken are
// consumed even when the write fails. With compression on, no run is formed.
[[nodiscard]] boost::asio::awaitable<SessionStep>
write_outbox_run(SessionOutput& output, OutboxMessage message, OutboxRunSource take_next);
// Writes the local write queue, then every message waiting in the outbox (runs of plain
// frames as one block each), until both are empty; the first close code ends it.
[[nodiscard]] boost::asio::awaitable<SessionStep> write_waiting_messages(SessionOutput& output);
// Writes the local write queue front to back. A close code ends the drain at once; the
// messages behind the failed one stay queued.
[[nodiscard]] boost::asio::awaitable<SessionStep> drain_local_outbox(SessionOutput& output);

// Between two frames of a burst: what waits for the client before the next frame, set
// apart in the local write queue instead of written, so that the frames a burst makes for
// its own client (a sender's echo of each line) go out in one write at its end. Every
// message queued locally by then counts as set apart (`SessionOutput::set_apart`), and
// any write of the session writes them first, so the socket's order is the one a write
// before each frame would give. Takes plain-frame messages from the outbox while the
// local queue stays within half its limit; the first message that is of another kind (a
// close, a signal, a notice that ends the session) or would pass that bound is handed back,
// for write_waiting_after. None when everything waiting was set apart. Call only while
// every locally queued message is set apart (write_queue.size() == set_apart).
[[nodiscard]] std::optional<OutboxMessage> set_apart_waiting(SessionOutput& output);
// Writes what was set apart, then `message` (the outbox's front, taken by
// set_apart_waiting), then the local write queue and the outbox: as write_waiting_messages
// would have written them all.
[[nodiscard]] boost::asio::awaitable<SessionStep> write_waiting_after(SessionOutput& output,
                                                                      OutboxMessage message);
// Writes the messages set apart, and only those (SessionStep::Continue when there are none).
[[nodiscard]] boost::asio::awaitable<SessionStep> write_set_apart(SessionOutput& output);
// What ends a write before it starts: the shutdown watch (Shutdown), then the raised close
// signal (Backpressure); SessionStep::Continue otherwise.
[[nodiscard]] SessionStep writer_stop(SessionOutput& output);

} // namespace kestrum
