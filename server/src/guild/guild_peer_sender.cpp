/*
 * Carries frames from many senders to the one coroutine that writes them to a peer's socket. A
 * sender charges the length to an atomic counter, appends the frame under the mutex and rings the
 * writer, which swaps out the whole queue and writes that batch without the lock. A length stays
 * charged until its frame is written or dropped, so the counter covers the batch in hand as well
 * as the queue. Either side may end first: the last sender raises a flag, and a finished writer
 * closes the queue.
 */
#include "guild/guild_peer_sender.hpp"

#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "protocol/frames/frame.hpp"
#include "protocol/guild/guild_codec.hpp"

namespace kestrum {

namespace asio = boost::asio;

GuildPeerSender GuildPeerSender::create() {
  auto queue = std::make_shared<GuildPeerQueue>();
  auto life = std::make_shared<Life>();
  // Copies of a sender share this life object, while the writer holds only the queue. The writer's
  // own reference therefore cannot hide that the senders are gone.
  life->queue = queue;
  return GuildPeerSender(std::move(queue), std::move(life));
}

GuildPeerSender::Life::~Life() {
  if (queue) {
    // The flag is set before the ring, so that the woken writer finds it.
    queue->senders_gone.store(true, std::memory_order_release);
    queue->writer_wake.ring();
  }
}

bool GuildPeerSender::send(const protocol::GuildMessage& message, std::uint64_t limit) const {
  const auto encoded = protocol::encode_guild_message(message, protocol::kWireMaxPayload);
  if (!encoded) {
    return false;
  }
  auto frame = protocol::encode_frame(encoded->type, encoded->payload, protocol::kWireMaxPayload);
  if (!frame) {
    return false;
  }
  return send_frame(std::move(*frame), limit);
}

bool GuildPeerSender::send_frame(protocol::SharedBytes frame, std::uint64_t limit) const {
  const std::uint64_t length = frame.size();
  // fetch_add returns the value before the add, hence the second `length`: 100 bytes queued and a
  // frame of 20 make 120, which passes a limit of 120 but not one of 119.
  const std::uint64_t total = queue_->queued_bytes.fetch_add(length, std::memory_order_acq_rel) + length;
  if (total > limit) {
    queue_->queued_bytes.fetch_sub(length, std::memory_order_acq_rel);
    return false;
  }
  {
    const std::lock_guard lock(queue_->mutex);
    // Read under the same lock that close_queue holds. A frame is thus either in the queue at
    // closing and given back there, or refused and given back here.
    if (queue_->writer_gone) {
      queue_->queued_bytes.fetch_sub(length, std::memory_order_acq_rel);
      return false;
    }
    queue_->frames.push_back(std::move(frame));
  }
  queue_->writer_wake.ring();
  return true;
}

namespace guild_writer_detail {
namespace {

// Ends the queue for the senders: later sends are refused, what is left is given back.
void close_queue(GuildPeerQueue& queue) {
  const std::lock_guard lock(queue.mutex);
  queue.writer_gone = true;
  for (const protocol::SharedBytes& dropped : queue.frames) {
    queue.queued_bytes.fetch_sub(dropped.size(), std::memory_order_acq_rel);
  }
  queue.frames.clear();
}

} // namespace
} // namespace guild_writer_detail

asio::awaitable<void> run_guild_peer_writer(std::shared_ptr<asio::ip::tcp::socket> stream, std::shared_ptr<GuildPeerQueue> queue,
                                            std::shared_ptr<GuildClock> clock, GuildClock::time_point session_start,
                                            std::shared_ptr<std::atomic<std::uint64_t>> last_write_millis) {
  auto bell = std::make_shared<WakeBell>(co_await asio::this_coro::executor);
  // Set before the first look at the queue: a frame queued earlier is found by the swap, a later
  // one rings this bell.
  queue->writer_wake.set(bell);
  std::deque<protocol::SharedBytes> batch;
  bool drained = false;
  while (!drained) {
    {
      const std::lock_guard lock(queue->mutex);
      batch.swap(queue->frames);
      // Read under the lock: a sender that queued before it went is in this batch.
      drained = batch.empty() && queue->senders_gone.load(std::memory_order_acquire);
    }
    if (batch.empty()) {
      if (drained || co_await bell->wait_code()) {
        break; // every sender gone, or the session stopped the writer
      }
      continue;
    }
    bool failed = false;
    while (!batch.empty()) {
      const protocol::SharedBytes frame = std::move(batch.front());
      batch.pop_front();
      const std::string_view bytes = frame.view();
      // After a failed write the rest of the batch is dropped, but each length must be given back
      // here, because close_queue sees only the frames still in the queue.
      if (failed) {
        queue->queued_bytes.fetch_sub(bytes.size(), std::memory_order_acq_rel);
        continue;
      }
      const auto [error, written] = co_await asio::async_write(
          *stream, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
      queue->queued_bytes.fetch_sub(bytes.size(), std::memory_order_acq_rel);
      if (error || written != bytes.size()) {
        failed = true;
        continue;
      }
      const auto since = clock->now() - session_start;
      last_write_millis->store(
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()),
          std::memory_order_release);
    }
    if (failed) {
      guild_writer_detail::close_queue(*queue);
      queue->writer_wake.set(nullptr);
      co_return;
    }
  }
  guild_writer_detail::close_queue(*queue);
  queue->writer_wake.set(nullptr);
  boost::system::error_code ignored;
  (void)stream->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

} // namespace kestrum
