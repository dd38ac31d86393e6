#pragma once

// The session outbox: the bounded queue of messages that a session's driver writes to
// its connection, and the byte budget that limits how many bytes may wait in it.
//
// Any task may put a message into a session's outbox through the session's
// `BudgetedSender` with `try_send_within_byte_budget`, which never waits: it reserves the
// message's estimated size in the budget, then tries the queue; a message that does not
// fit comes back to the caller, who decides what to do (count it, drop it, ask the
// session to close). The driver takes messages out with `BudgetedReceiver::recv`, which
// gives the same estimate back.
//
// Estimate of a message (`outbox_message_cost`): 64 bytes, plus for each frame it
// carries the frame's length plus 32; every sum saturates at the largest u64.
//
// Budget rule: while nothing is reserved (`used` is 0) any one message is admitted, even
// one larger than the limit, so an empty outbox never refuses; otherwise a message is
// admitted while `used` plus its cost is not above the limit (a total exactly equal to
// the limit is admitted). The budget is one atomic counter updated by compare-and-swap,
// so concurrent senders never overshoot the limit except through the empty-outbox rule.
//
// Forced push: a producer that must get one item through once it holds a place (the
// final notice to a user who is killed, the closing frames of a relayed browse) first
// reserves one queue slot with `BudgetedSender::reserve_slot` and later hands the item to
// `force_push_to_terminal`, which charges the budget without comparing it with the limit
// and queues the item into the reserved slot. The queue counts its slots itself (items
// queued plus slots reserved), so a reserved slot cannot be taken by another producer.
//
// Order across loops: while the sending thread's event loop has ordered hand-overs in
// flight to the outbox's loop (a part of a channel line that fills that loop's outboxes,
// async/loop_wake_queue.hpp), a push is sent behind them instead of queued at once: the
// slot and budget are taken now, the message joins the queue when its turn comes, and
// the send answers `Sent` (a queue already closed still answers `Closed` at once).
//
// Thread-safe: the budget is lock-free, the queue takes one short lock per push or take
// (async/short_hold_mutex.hpp: a sender and the recipient's writer often meet on it).
// Senders and the receiver share the queue and the
// budget; dropping the receiver closes the queue, and senders then get `Closed`.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/loop_wake_queue.hpp"
#include "async/one_shot.hpp"
#include "async/ring_queue.hpp"
#include "async/short_hold_mutex.hpp"
#include "async/wake_bell.hpp"
#include "async/wake_slot.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "registry/outbox_frames.hpp"

namespace kestrum {

// A one-shot completion carried by a message; the session fires it (sends true) at the
// moment its kind names, and drops it unfired when the session ends first.
using OutboxSignal = std::shared_ptr<OneShotSender<bool>>;

// One item of a session's outgoing queue. `frames` are encoded frames, each a whole
// frame with its header as encode_frame builds it. The kind says what the session's
// writer does with the item; what a kind does not use stays empty. A default message
// is of kind Frames, so code that only fills `frames` sends plain frames.
//
// The item is kept to 64 bytes: its one frame sits in place (OutboxFrames), and the
// signal of the two signal kinds takes one pointer's room. An outbox's first ring of
// kOutboxFirstRing items is then one small allocation that the allocator's per-thread
// cache serves, and a message of one frame needs no allocation of its own.
struct OutboxMessage {
  enum class Kind : std::uint8_t {
    Frames,              // write the frames
    Failed,              // the producer failed: the session ends with Io
    Close,               // end the session with Shutdown; never queued locally
    LivenessProbe,       // write the frames (a 751 "server"); fire `signal` when the client
                         // answers with a 752 whose payload is "server"
    FinalNotice,         // write the frames, then end the session as killed (Shutdown,
                         // which the session's close request refines)
    ConnectionCheck,     // fire `signal` at once while the client's connection is open;
                         // once the client has closed it, keep `signal` unfired until the
                         // session has left the registry (no frames)
  };

  OutboxFrames frames;
  Kind kind = Kind::Frames;

  // The signal of LivenessProbe and ConnectionCheck, taken out of the message (null when
  // none was set).
  [[nodiscard]] OutboxSignal take_signal() noexcept { return std::move(signal_); }
  void set_signal(OutboxSignal signal) noexcept { signal_ = std::move(signal); }

private:
  OutboxSignal signal_;
};

// Slots of an outbox's first ring: a sender that keeps up to 15 messages in flight, or a
// burst of inline deliveries, fills the ring in one allocation instead of four (2, 4, 8,
// then 16 slots) each time the outbox empties and gives its ring back. The ring stays
// within 1,000 bytes, the largest request glibc's allocator serves from its small bins:
// a larger one first merges every freed small chunk of the arena, which a ring taken
// for every burst would pay each time.
inline constexpr std::size_t kOutboxFirstRing = 15;
static_assert(sizeof(OutboxMessage) <= 64);
static_assert(sizeof(OutboxMessage) * kOutboxFirstRing <= 1000);

// Bytes of rings of the two first sizes (15 and 30 slots) that each thread keeps for
// outboxes and local write queues: the loop that empties a session's outbox keeps the
// ring for the next burst its own sessions send, instead of freeing a ring that another
// loop took from the allocator. As much as the frames a thread keeps
// (protocol/frames/byte_block_cache.hpp): a loop may empty a few hundred outboxes in a row
// before its sessions send again.
inline constexpr std::size_t kOutboxRingBytesKeptPerThread = 512 * 1024;

// The ring of outgoing messages that outboxes and local write queues hold.
using OutboxRing = RingQueue<OutboxMessage, kOutboxFirstRing, kOutboxRingBytesKeptPerThread>;

// Bytes of the encoded frames a message carries (headers included), saturating.
[[nodiscard]] std::uint64_t outbox_message_bytes(const OutboxMessage& message) noexcept;

// The estimate above.
[[nodiscard]] std::uint64_t outbox_message_cost(const OutboxMessage& message) noexcept;
// The estimate of a message of one frame of `frame_bytes`.
[[nodiscard]] std::uint64_t outbox_one_frame_cost(std::uint64_t frame_bytes) noexcept;
// What one frame of `frame_bytes` adds to its message's estimate (its length plus 32),
// and what the message itself counts before any frame (64).
[[nodiscard]] std::uint64_t outbox_frame_cost(std::uint64_t frame_bytes) noexcept;
inline constexpr std::uint64_t kOutboxMessageCost = 64;

// How far a write run (session/session_frame_writer.hpp) takes messages behind its
// first: plain-frame messages while the run's bytes (its frames' lengths) stay below its
// limit, and at most one message of another kind, which ends the run.
class OutboxRunTake {
public:
  // A run that holds `bytes` already and ends at `limit` bytes.
  OutboxRunTake(std::uint64_t bytes, std::uint64_t limit) noexcept : bytes_(bytes), limit_(limit) {}

  // Whether the run takes one more message.
  [[nodiscard]] bool wants_more() const noexcept { return !ended_ && bytes_ < limit_; }
  // Counts a message the run took.
  void took(const OutboxMessage& message) noexcept;

private:
  std::uint64_t bytes_;
  std::uint64_t limit_;
  bool ended_ = false;
};

// The byte budget of one outbox: bytes reserved by queued messages, and the limit.
class SessionOutboxBudget {
public:
  explicit SessionOutboxBudget(std::uint64_t limit) noexcept : limit_(limit) {}
  SessionOutboxBudget(const SessionOutboxBudget&) = delete;
  SessionOutboxBudget& operator=(const SessionOutboxBudget&) = delete;

  // Reserves `cost` by the budget rule; false (nothing reserved) when it does not fit.
  [[nodiscard]] bool try_reserve(std::uint64_t cost) noexcept;
  // Adds `cost` whatever the limit (saturating); the forced push's charge.
  void charge_unchecked(std::uint64_t cost) noexcept;
  // Gives `cost` back; `used` stops at 0.
  void release(std::uint64_t cost) noexcept;

  [[nodiscard]] std::uint64_t used() const noexcept { return used_.load(std::memory_order_acquire); }
  [[nodiscard]] std::uint64_t limit() const noexcept { return limit_; }

private:
  std::atomic<std::uint64_t> used_{0};
  const std::uint64_t limit_;
};

// The outbox's queue, with its own count of occupied slots: items queued plus slots
// reserved for a forced push. A producer takes a slot before it pushes and the receiver
// gives one back after each item it takes out, so the count never falls below the
// number of queued items and a push into a taken slot never finds the queue full.
//
// The queue wakes its session directly: a push (and the close) rings the bell the
// session attached, so the session waits on its one bell for this queue and everything
// else. Items sit in a ring that holds no memory while the queue is empty. After close()
// the queue takes and hands out nothing more; items still queued are discarded.
// Thread-safe; one short lock per push or take.
class OutboxQueue {
public:
  OutboxQueue(const boost::asio::any_io_executor& executor, std::size_t capacity);
  OutboxQueue(const OutboxQueue&) = delete;
  OutboxQueue& operator=(const OutboxQueue&) = delete;

  // Adds the item when there is room; false when the queue is full or closed.
  [[nodiscard]] bool try_push(OutboxMessage item) { return try_push_or_keep(item); }
  // The same, but `item` is moved from only when it was queued.
  [[nodiscard]] bool try_push_or_keep(OutboxMessage& item);
  // Takes an item if one is queued, without waiting.
  [[nodiscard]] std::optional<OutboxMessage> try_pop();
  // Takes from the front, under one lock, the items `run` still wants, into the slots of
  // `into` in order (at most its size), and counts them in `run`. The number taken;
  // fewer than `into` holds while `run` still wants more means the queue was empty.
  [[nodiscard]] std::size_t try_pop_run(std::span<OutboxMessage> into, OutboxRunTake& run);
  // The next item, waiting for one; none once the queue is closed. Replaces the bell
  // attached before with one of its own.
  [[nodiscard]] boost::asio::awaitable<std::optional<OutboxMessage>> pop();
  // Rings `bell` at every push and at the close.
  void attach(std::shared_ptr<WakeBell> bell);

  void close();
  [[nodiscard]] bool is_open() const;

  // One slot, when fewer than the capacity are occupied.
  [[nodiscard]] bool try_take_slot() noexcept;
  // Gives one slot back (never below 0).
  void give_slot() noexcept { give_slots(1); }
  // Gives `count` slots back (never below 0).
  void give_slots(std::size_t count) noexcept;
  [[nodiscard]] std::size_t occupied_slots() const noexcept {
    return occupied_.load(std::memory_order_acquire);
  }
  // The event loop whose thread made the queue for its session (the loop the session
  // lives on); null when it was made elsewhere.
  [[nodiscard]] LoopWakeQueue* home_loop() const noexcept { return home_loop_; }

private:
  // What a push and a take both write comes first, so that behind the budget of the
  // session's outbox (make_session_outbox) it fills one cache line, the only one the
  // writer's loop changes; the senders' other line holds what they read and the bell.
  mutable ShortHoldMutex mutex_;
  bool open_ = true;
  std::atomic<std::size_t> occupied_{0};
  OutboxRing items_;
  const std::size_t capacity_;
  LoopWakeQueue* const home_loop_;
  WakeSlot wake_;
};

enum class OutboxSendStatus : std::uint8_t {
  Sent,   // queued; the message is consumed
  Full,   // the budget refused it, or the queue had no free slot
  Closed, // the session's receiving side is gone
};

struct OutboxSendResult {
  OutboxSendStatus status = OutboxSendStatus::Sent;
  std::optional<OutboxMessage> returned; // the message, on Full and Closed
};

// One reserved slot of an outbox, with the outbox's queue and budget. Move-only; a
// permit dropped unused gives its slot back.
class OutboxSlotPermit {
public:
  OutboxSlotPermit(OutboxSlotPermit&& other) noexcept = default;
  OutboxSlotPermit& operator=(OutboxSlotPermit&& other) noexcept;
  OutboxSlotPermit(const OutboxSlotPermit&) = delete;
  OutboxSlotPermit& operator=(const OutboxSlotPermit&) = delete;
  ~OutboxSlotPermit();

private:
  friend class BudgetedSender;
  friend void force_push_to_terminal(OutboxSlotPermit permit, OutboxMessage message);
  OutboxSlotPermit(std::shared_ptr<OutboxQueue> queue, std::shared_ptr<SessionOutboxBudget> budget)
      : queue_(std::move(queue)), budget_(std::move(budget)) {}
  std::shared_ptr<OutboxQueue> queue_;
  std::shared_ptr<SessionOutboxBudget> budget_;
};

// The sending half: the session's queue and, optionally, its budget (without one only the
// queue bound applies). Cheap to copy; copies send into the same outbox.
class BudgetedSender {
public:
  // A sender of no outbox: every send answers Closed.
  BudgetedSender() = default;
  BudgetedSender(std::shared_ptr<OutboxQueue> queue, std::shared_ptr<SessionOutboxBudget> budget)
      : queue_(std::move(queue)), budget_(std::move(budget)) {}

  [[nodiscard]] const std::shared_ptr<SessionOutboxBudget>& budget() const noexcept {
    return budget_;
  }
  // The event loop the outbox's session lives on (OutboxQueue::home_loop); null for a
  // sender of no outbox.
  [[nodiscard]] LoopWakeQueue* home_loop() const noexcept {
    return queue_ ? queue_->home_loop() : nullptr;
  }
  // Which outbox this sender sends into: equal for copies of one sender, never for
  // senders of two outboxes alive at once.
  [[nodiscard]] const void* outbox_identity() const noexcept { return queue_.get(); }
  // How many messages wait in the outbox (its occupied slots: queued, or reserved for a
  // forced push); 0 for a sender of no outbox. A moment's reading.
  [[nodiscard]] std::size_t waiting_messages() const noexcept {
    return queue_ ? queue_->occupied_slots() : 0;
  }

  // Reserves one slot for a forced push. Full when every slot is occupied, Closed when
  // the session's receiving side is gone (or this sender has no outbox); never Sent.
  [[nodiscard]] std::expected<OutboxSlotPermit, OutboxSendStatus> reserve_slot() const;

private:
  friend OutboxSendResult try_send_within_byte_budget(const BudgetedSender& sender,
                                                      OutboxMessage message);
  std::shared_ptr<OutboxQueue> queue_;
  std::shared_ptr<SessionOutboxBudget> budget_;
};

// Queues `message` without waiting, as described above. A refusal by the queue gives
// the reservation back before answering.
[[nodiscard]] OutboxSendResult try_send_within_byte_budget(const BudgetedSender& sender,
                                                           OutboxMessage message);

// Queues `message` into the permit's slot: its cost is added to the budget without the
// limit test (the budget may end above its limit), and the push cannot find the queue
// full. When the session's receiving side went away meanwhile the message is dropped and
// nothing stays charged. Consumes the permit.
void force_push_to_terminal(OutboxSlotPermit permit, OutboxMessage message);

// The receiving half, owned by the session driver. Move-only; dropping it closes the
// outbox (queued messages are discarded).
class BudgetedReceiver {
public:
  BudgetedReceiver(std::shared_ptr<OutboxQueue> queue, std::shared_ptr<SessionOutboxBudget> budget)
      : queue_(std::move(queue)), budget_(std::move(budget)) {}
  BudgetedReceiver(BudgetedReceiver&&) noexcept = default;
  // Closes the outbox this receiver held before taking over `other`'s.
  BudgetedReceiver& operator=(BudgetedReceiver&& other) noexcept;
  BudgetedReceiver(const BudgetedReceiver&) = delete;
  BudgetedReceiver& operator=(const BudgetedReceiver&) = delete;
  ~BudgetedReceiver();

  // The next message, waiting for one, with its estimate given back to the budget; none
  // once the outbox is closed.
  [[nodiscard]] boost::asio::awaitable<std::optional<OutboxMessage>> recv();
  // A message that is already queued, taken without waiting, with its estimate given
  // back; none when nothing is queued (or the outbox is closed).
  [[nodiscard]] std::optional<OutboxMessage> try_recv();
  // The messages that continue a write run, taken as OutboxQueue::try_pop_run takes
  // them, with their estimates given back in one step; the number taken.
  [[nodiscard]] std::size_t try_recv_run(std::span<OutboxMessage> into, OutboxRunTake& run);
  // Whether a message may be queued, without the queue's lock: false only when no slot
  // is occupied (nothing queued, none reserved). A push racing the look rings the bell.
  [[nodiscard]] bool may_hold_messages() const noexcept { return queue_->occupied_slots() > 0; }
  // Rings `bell` whenever a message arrives (the session's one wake-up).
  void attach(std::shared_ptr<WakeBell> bell) const { queue_->attach(std::move(bell)); }

private:
  std::shared_ptr<OutboxQueue> queue_;
  std::shared_ptr<SessionOutboxBudget> budget_;
};

// A new outbox of `byte_limit` bytes: a queue of byte_limit / 64 messages (at least 1)
// and a budget with that limit, as its sending and receiving halves.
[[nodiscard]] std::pair<BudgetedSender, BudgetedReceiver>
make_session_outbox(boost::asio::any_io_executor executor, std::uint64_t byte_limit);

} // namespace kestrum
