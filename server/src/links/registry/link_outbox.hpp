#pragma once

// LinkOutbox: the outgoing queue of one link, between the link registry (which fills it
// under its lock) and the link's writer task (which empties it). It is bounded: a link
// whose peer stops reading would otherwise grow memory at will.
//
// Budget: kLinkQueueBudgetBytes per link, counted as session outboxes count (the
// encoded frame, 4 header bytes and the payload, plus kLinkQueueItemOverhead per frame).
// Frames the registry still holds for a link that is not yet synchronized count against
// the same budget (reserve_held), so the bound covers the whole backlog of the link.
// The first frame that does not fit closes the outbox and writes one line
// "KESTRUM_SERVER_LINK_DEGRADED error_id=send-queue-full host=<host>"; the registry then
// closes the link, and other links go on.
//
// No operation waits: each takes the outbox's own short lock (a sender's loop and the
// writer's loop meet on it at every push and take, so it spins briefly before it sleeps). The writer learns of new
// items through its waker, which is called after the mutex is released (it must not
// block; typically it posts to the writer's executor). Thread-safe.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/short_hold_mutex.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

inline constexpr std::size_t kLinkQueueBudgetBytes = std::size_t{16} * 1024 * 1024;
inline constexpr std::size_t kLinkQueueItemOverhead = 32;

// What one frame counts against a link's budget.
[[nodiscard]] std::size_t link_queue_cost(const LinkFrame& frame) noexcept;

// Tells whoever queued a frame that the link's writer has written it to the stream.
// Set once, by the writer; read by any thread.
class LinkSendCompletion {
public:
  void mark_written() noexcept { written_.store(true, std::memory_order_release); }
  [[nodiscard]] bool written() const noexcept { return written_.load(std::memory_order_acquire); }

private:
  std::atomic<bool> written_{false};
};

struct LinkOutboxItem {
  LinkFrame frame;
  std::uint8_t flag = 0; // passed through to the writer unchanged
  std::shared_ptr<LinkSendCompletion> completion; // marked once the frame is written; may be null
};

enum class LinkPush : std::uint8_t {
  Queued = 0,
  Closed = 1, // the link is gone; the frame is dropped
  Full = 2,   // the frame did not fit: the outbox is now closed
};

class LinkOutbox {
public:
  explicit LinkOutbox(std::string host, std::size_t budget = kLinkQueueBudgetBytes);
  LinkOutbox(const LinkOutbox&) = delete;
  LinkOutbox& operator=(const LinkOutbox&) = delete;

  // Queues one frame; `completion`, when given, is
  // marked once the writer has written it.
  LinkPush push(LinkFrame frame, std::uint8_t flag = 0,
                std::shared_ptr<LinkSendCompletion> completion = nullptr);
  // Counts `cost` bytes of a frame the registry holds for this link.
  LinkPush reserve_held(std::size_t cost);
  // Gives back the count of held frames that were dropped.
  void release_held(std::size_t cost) noexcept;
  // Queues frames whose cost reserve_held already counted, in order; on a closed
  // outbox they are dropped.
  void push_held(std::vector<LinkOutboxItem> items);

  // The writer's side: every queued item in order (their bytes leave the count).
  [[nodiscard]] std::vector<LinkOutboxItem> take();
  // Called after every change the writer must see (items queued, closed). Replaces an
  // earlier waker.
  void set_waker(std::function<void()> waker);

  // Ends the queue: later pushes are dropped; items already queued stay for take().
  void close();
  [[nodiscard]] bool closed() const;
  // The bytes counted now (queued and held).
  [[nodiscard]] std::size_t counted_bytes() const;
  [[nodiscard]] const std::string& host() const noexcept { return host_; }

private:
  LinkPush overflow(std::unique_lock<ShortHoldMutex>& lock);
  void wake(std::unique_lock<ShortHoldMutex>& lock);

  const std::string host_;
  const std::size_t budget_;
  mutable ShortHoldMutex mutex_;
  std::vector<LinkOutboxItem> items_;
  std::size_t counted_ = 0;
  bool closed_ = false;
  std::shared_ptr<const std::function<void()>> waker_; // shared: copied per wake without allocating
};

} // namespace kestrum
