#pragma once

// A guild peer's connection after the handshake runs as three tasks: the connection loop
// (run_guild_connection_loop), which owns the session's life; the writer
// (guild_peer_sender.hpp), the only one that writes the socket; and the reader
// (run_guild_peer_reader), the only one that reads it, handing frames to the loop
// through an inbox of at most 64 frames (while the loop is busy the reader stops and
// TCP slows the peer down).
//
// The loop waits on one WakeBell, rung by the inbox, the session's close signal, the
// server's shutdown signal and one alarm, and then looks at each source without waiting:
//   a frame            handed to the session's frame handler, which continues or ends
//                      the session with its failure
//   the reader's end   network, 8, "connection-lost" (nothing sent)
//   the close signal   a request: its close sent, local, its reason and detail; none or
//                      gone: close 1 sent, local, 1, "closed"
//   shutdown           close 1 sent, local, 1, "shutdown"
//   60 s without a write (session start + last write + 60 s): a ping whose cookie is the
//                      Unix time; refused by the sender: local, 9, "send-queue-overflow"
//   180 s without a frame: close 8 sent, local, 8, "keepalive-timeout"
// Closes go through the sender, so the writer sends them after what is already queued.
//
// Before the keepalive time-out closes a silent peer, the loop tells its owner that the
// peer stalled (on_answers, once per stall; PeerAnswerWatch, core/peer_answer_watch.hpp):
// a ping of this side unanswered for kGuildAnswerDeadline, the bound of a guild step, or
// nothing heard for the ping interval and that deadline together (a live peer pings
// within the interval of its own). The next frame heard tells that it answers again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/wake_slot.hpp"
#include "core/peer_answer_watch.hpp"
#include "guild/guild_clock.hpp"
#include "guild/guild_failure.hpp"
#include "guild/guild_peer_sender.hpp"
#include "guild/guild_peer_table.hpp"
#include "protocol/frames/frame.hpp"

namespace kestrum {

inline constexpr std::chrono::seconds kGuildPingInterval{60};
inline constexpr std::chrono::seconds kGuildKeepaliveTimeout{180};
inline constexpr std::chrono::seconds kGuildAnswerDeadline{30};

// The ping interval and the answer deadline of a session: kGuildPingInterval and
// kGuildAnswerDeadline, or a test's KESTRUM_PEER_PING_SECONDS for both.
[[nodiscard]] PeerAnswerTiming guild_answer_timing();

// What the reader hands the loop: frames, then the end (a read error, the end of the
// stream, or framing the decoder refuses).
struct GuildPeerInbox {
  static constexpr std::size_t kCapacity = 64;
  std::mutex mutex;
  std::deque<protocol::Frame> frames; // under `mutex`
  bool ended = false;                 // under `mutex`: the reader has stopped
  bool loop_gone = false;             // under `mutex`: nobody takes frames any more
  WakeSlot loop_wake;
  WakeSlot reader_wake;
};

// Reads frames (payloads up to 65535 bytes) into `inbox`, waiting while it holds 64;
// ends at a read error or the end of the stream (marking the inbox ended), or when the
// loop is gone. The stream is shared with the writer, which only writes.
[[nodiscard]] boost::asio::awaitable<void> run_guild_peer_reader(std::shared_ptr<boost::asio::ip::tcp::socket> stream,
                                                                 std::shared_ptr<GuildPeerInbox> inbox);

// One received frame: none to go on, or the failure that ends the session.
using GuildFrameHandler = std::function<boost::asio::awaitable<std::optional<GuildFailure>>(protocol::Frame)>;

// The peer stalled (Stalled, with how long nothing was heard) or answers again
// (Answering, with how long it was stalled). Called on the loop's task; must not wait.
using GuildAnswerObserver = std::function<void(PeerAnswerChange, std::chrono::steady_clock::duration)>;

struct GuildConnection {
  GuildPeerSender sender;
  std::shared_ptr<GuildPeerInbox> inbox;
  // Null: nobody asks this session to close. The loop subscribes and lets go of it, so
  // the signal ends ("closed") when its owner drops it.
  std::shared_ptr<PeerCloseSignal> close_signal;
  std::shared_ptr<WatchValue<bool>> shutdown;
  std::shared_ptr<GuildClock> clock;
  GuildClock::time_point session_start;
  std::shared_ptr<std::atomic<std::uint64_t>> last_write_millis; // shared with the writer
  GuildFrameHandler handle;
  PeerAnswerTiming answers = guild_answer_timing();
  GuildAnswerObserver on_answers{}; // empty: nobody is told
};

// Runs until the session ends; its failure, stamped with the clock's Unix time.
[[nodiscard]] boost::asio::awaitable<GuildFailure> run_guild_connection_loop(GuildConnection connection);

} // namespace kestrum
