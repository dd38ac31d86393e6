#pragma once

// GuildPeerSender: the one way anything reaches a connected guild peer after the
// handshake. A message is encoded and framed (payload limit 65535), its whole frame
// length is charged to the session's queued-bytes counter, and the frame is put on the
// session's queue, which only the session's writer empties onto the connection
// (run_guild_peer_writer). Nothing waits: a frame is queued at once or refused at once.
//
// Budget: one atomic add, then a compare with the limit (a total equal to the limit is
// admitted) and, on refusal, one atomic subtract; so concurrent senders may both be
// refused where one alone would have fitted, and none is ever admitted beyond the limit
// by its own add. Control messages are admitted up to 16 MiB of queued bytes, streamed
// query results only up to 15 MiB, so results never crowd out pings and closes.
//
// The queue is unbounded (the budget bounds it), keeps the order of admission across all
// senders, and closes when the writer ends (every later send is refused, nothing
// charged). The writer sees the end of input once every sender clone is gone. Copies
// share one queue and counter; thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/wake_bell.hpp"
#include "async/wake_slot.hpp"
#include "guild/guild_clock.hpp"
#include "protocol/guild/guild_message.hpp"
#include "protocol/frames/shared_bytes.hpp"

namespace kestrum {

inline constexpr std::uint64_t kGuildPeerByteLimit = 16 * 1024 * 1024;
inline constexpr std::uint64_t kGuildPeerResultLimit = 15 * 1024 * 1024;

// What a session's senders and its writer share.
struct GuildPeerQueue {
  std::atomic<std::uint64_t> queued_bytes{0};
  std::mutex mutex;
  std::deque<protocol::SharedBytes> frames; // under `mutex`
  bool writer_gone = false;                 // under `mutex`: sends are refused
  std::atomic<bool> senders_gone{false};    // every sender clone dropped
  WakeSlot writer_wake;
};

class GuildPeerSender {
public:
  // A sender over a new, empty queue.
  [[nodiscard]] static GuildPeerSender create();

  // Queues `message` within `limit` (the control limit unless a result's); false when
  // it does not encode or frame, would pass the limit, or the writer has ended.
  bool send(const protocol::GuildMessage& message, std::uint64_t limit = kGuildPeerByteLimit) const;
  // Queues an already built frame within `limit` (kGuildPeerResultLimit for results).
  bool send_frame(protocol::SharedBytes frame, std::uint64_t limit) const;

  [[nodiscard]] std::uint64_t queued_bytes() const noexcept {
    return queue_->queued_bytes.load(std::memory_order_acquire);
  }
  // The queue itself, for the session's writer.
  [[nodiscard]] const std::shared_ptr<GuildPeerQueue>& queue() const noexcept { return queue_; }

private:
  // Marks the queue's senders gone (and wakes the writer) when the last clone goes.
  struct Life {
    Life() = default;
    Life(const Life&) = delete;
    Life& operator=(const Life&) = delete;
    ~Life();
    std::shared_ptr<GuildPeerQueue> queue;
  };
  GuildPeerSender(std::shared_ptr<GuildPeerQueue> queue, std::shared_ptr<Life> life)
      : queue_(std::move(queue)), life_(std::move(life)) {}

  std::shared_ptr<GuildPeerQueue> queue_;
  std::shared_ptr<Life> life_;
};

// The session's writer: takes the frames in order, writes each whole, and only then
// gives its length back to the counter and stores the milliseconds since
// `session_start` in `last_write_millis`. A write error gives that frame's length back,
// closes the queue (later sends are refused) and ends; once every sender is gone and
// the queue is empty it closes the queue, shuts the sending direction down and ends.
// Cancelled while it waits, it closes the queue and ends. The reader shares the stream.
[[nodiscard]] boost::asio::awaitable<void>
run_guild_peer_writer(std::shared_ptr<boost::asio::ip::tcp::socket> stream, std::shared_ptr<GuildPeerQueue> queue,
                      std::shared_ptr<GuildClock> clock, GuildClock::time_point session_start,
                      std::shared_ptr<std::atomic<std::uint64_t>> last_write_millis);

} // namespace kestrum
