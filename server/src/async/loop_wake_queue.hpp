#pragma once

// LoopWakeQueue: how a wake-up reaches a task on another event loop (event_loop.hpp).
//
// A source that rings the bell of a task waiting on another loop must hand that task's
// resumption to the loop's thread. Posting each resumption to the loop's I/O context
// would take the context's lock and could wake its thread once per message; instead:
//
//   - A ring on a loop thread parks the resumption with its own loop's queue, by target
//     loop, until the handler turn of the ringing loop ends (a flush posted behind the
//     handlers queued at the first park). The flush hands each target its parked
//     resumptions as one batch. So a task that delivers many messages in one turn (a
//     session reading a block of lines, a channel line to hundreds of members) wakes each
//     recipient once for all of them, and each recipient then writes them all at once.
//     Ordered nodes (below) wait less: once kOrderedHandOverRun of them are parked for
//     one target, that target's parked chain is handed over at once, so a loop that
//     fills its members' outboxes from the parts of a burst of channel lines works beside
//     the sender rather than after it.
//   - A batch, or a single resumption rung from a thread that runs no loop (the blocking
//     pool), is pushed onto the target's queue without a lock, and only the push that
//     finds no drain pending posts one: one post and at most one thread wake-up per batch
//     however many producers push meanwhile.
//   - The target's drain resumes every waiter queued by then in one handler, in the order
//     they were pushed (a batch in the order it was parked).
//
// Ordered hand-overs: a node sent with send_ordered() carries work for the target loop
// that must keep its place among what the sending loop writes into the target's memory
// (a part of a channel line that fills that loop's members' outboxes). It counts as in
// flight from the sending loop until it has run or been discarded; while any is, a
// delivery the sending loop would make straight into an outbox of the target must be
// sent the same way, behind it (ordered_in_flight_from_current). Deliveries from one
// loop to another therefore keep their order whichever path each takes.
//
// Room for ordered hand-overs: nothing else bounds how far a sending loop runs ahead of
// the loops it hands parts to. A loop that holds more of a busy channel's members, or
// more senders, falls behind, and its members' outboxes then fill with lines its
// parts put in faster than its writers empty them, until they refuse and the sessions
// are closed. So a node may carry a weight (the bytes it adds to each outbox it fills),
// counted in flight from the sending loop to its target like the node itself; a sender
// asks ordered_room() at a pause and, when one target holds more than it allows, waits
// for that target to catch up (ring_on_ordered_room).
//
// Each loop's I/O context holds one queue (an Asio service made by the loop). A thread
// that runs a loop makes its queue current (enter_thread) before it runs; current() is
// null on every other thread.
//
// Shutdown: when the loop's context shuts down, the resumptions still queued for it and
// those it parked for other loops are destroyed without running (as the context destroys
// its other pending handlers), and a push after that destroys its nodes at once. The
// shutdown runs when no other thread pushes (the runtime stops and joins every loop
// thread first).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

namespace kestrum {

class LoopWakeQueue : public boost::asio::execution_context::service {
public:
  // One queued wake-up. run() resumes the waiter and frees the node; discard() frees it
  // without resuming (the waiter is destroyed). Exactly one of them is called.
  class Node {
  public:
    virtual void run() noexcept = 0;
    virtual void discard() noexcept = 0;

  protected:
    virtual ~Node() = default;

  private:
    friend class LoopWakeQueue;
    Node* next_ = nullptr;
  };

  // A node whose work must keep its place behind the sending loop's earlier ordered
  // nodes and ahead of its later deliveries to the target (see above). The work is
  // run_ordered() or, when the target shuts down, discard_ordered(); each may free the
  // node.
  class OrderedNode : public Node {
  public:
    void run() noexcept final;
    void discard() noexcept final;

  protected:
    virtual void run_ordered() noexcept = 0;
    virtual void discard_ordered() noexcept = 0;

  private:
    friend class LoopWakeQueue;
    LoopWakeQueue* target_ = nullptr;
    LoopWakeQueue* from_ = nullptr; // the sending loop, or null
    std::size_t source_ = 0; // the sending loop's counter in the target, or kNoSource
    std::uint64_t weight_ = 0;
  };

  // What a room wait rings, on the waiting loop's thread: `ring(context.get())`. The
  // context is kept until then (a session's wake bell).
  struct RoomWaiter {
    std::shared_ptr<void> context;
    void (*ring)(void* context) = nullptr;
  };

  static boost::asio::execution_context::id id; // NOLINT: Asio's service identity

  // The queue of the loop numbered `index` (EventLoop's index).
  LoopWakeQueue(boost::asio::execution_context& context,
                boost::asio::io_context::executor_type executor, std::size_t index = 0);

  // The queue of the loop whose thread calls this; null outside loop threads.
  [[nodiscard]] static LoopWakeQueue* current() noexcept;
  // The calling thread's queue when `executor` runs on that same loop; null otherwise
  // (another loop, a plain I/O context, a thread that runs no loop).
  [[nodiscard]] static LoopWakeQueue* current_of(const boost::asio::any_io_executor& executor) noexcept;
  // Makes this queue the calling thread's current one (for the loop's own thread).
  void enter_thread() noexcept;
  // The executor of this queue's loop.
  [[nodiscard]] boost::asio::io_context::executor_type executor() const noexcept { return executor_; }

  // Hands `node` to this queue's loop, from any thread: parked with the caller's own
  // loop until its turn ends when the caller runs a loop, else pushed at once. Never
  // waits.
  void send(Node* node) noexcept;

  // Hands `node` to this queue's loop as send() does, counted in flight from the
  // calling thread's loop until it has run or been discarded (from a thread that runs
  // no loop it is simply sent), with its `weight` (0: none; above).
  void send_ordered(OrderedNode* node, std::uint64_t weight = 0) noexcept;
  // On a loop thread: whether that loop has ordered nodes in flight to this queue's loop,
  // so that a delivery of its into this loop must be sent ordered too. False elsewhere.
  [[nodiscard]] bool ordered_in_flight_from_current() const noexcept;

  // On this queue's own thread: whether every loop it has sent weighted nodes to holds
  // at most `bound` of their weight from it still in flight.
  [[nodiscard]] bool ordered_room(std::uint64_t bound) const noexcept;
  // On this queue's own thread: has `waiter` rung here once one of those loops has run
  // this loop's nodes down to `bound` or below (a ring may come early: the waiter looks
  // again with ordered_room, and registers again while there is no room). A waiter
  // registered twice with the same context is kept once. Call ordered_room after it:
  // room that came before the registration rings nobody.
  void ring_on_ordered_room(std::uint64_t bound, RoomWaiter waiter);

  // Destroys what is queued and parked; later pushes discard their nodes at once.
  void shutdown() override;

  // Ordered nodes parked for one target that hand its chain over before the turn ends: a
  // few dozen channel lines' parts. Each hand-over costs the target a wake-up and each of
  // its members a write, which at this size stay small beside the outboxes the parts fill
  // (hand-overs of half as many lines cost about a tenth more CPU a delivery).
  static constexpr std::size_t kOrderedHandOverRun = 64;

private:
  // The resumptions parked for one target loop, newest first.
  struct Parked {
    LoopWakeQueue* target = nullptr;
    Node* newest = nullptr;
    Node* oldest = nullptr;
    std::size_t ordered = 0; // ordered nodes among them
  };

  // Pushes the chain newest..oldest (linked newest first) and posts a drain if none is
  // pending.
  void push_chain(Node* newest, Node* oldest) noexcept;
  // Hands `node` over as send() describes; `ordered` when it is an OrderedNode.
  void send_node(Node* node, bool ordered) noexcept;
  // On this queue's own thread: keeps `node` for `target` until the turn ends, or until
  // the target has kOrderedHandOverRun ordered nodes parked.
  void park(LoopWakeQueue& target, Node* node, bool ordered) noexcept;
  static void hand_over(Parked& entry) noexcept;
  void flush_parked() noexcept;
  void drain() noexcept;
  [[nodiscard]] Node* take_all_in_order() noexcept;
  static void discard_chain(Node* node) noexcept;

  // Sending loops beyond this many share the last counter (a conservative merge).
  static constexpr std::size_t kSourceCounters = 128;
  static constexpr std::size_t kNoSource = kSourceCounters;

  [[nodiscard]] std::size_t source_counter() const noexcept {
    return index_ < kSourceCounters ? index_ : kSourceCounters - 1;
  }
  // On the target's thread, once `node` (of this queue) has run or been discarded.
  void ordered_done(LoopWakeQueue* from, std::size_t source, std::uint64_t weight) noexcept;
  // On a target's thread: this (the sending) queue's waiters are to be rung.
  void room_freed() noexcept;
  void ring_room_waiters() noexcept;
  class RoomWake;

  // What one sending loop has in flight to this one: a line each, as each sender and
  // this loop's thread change it at every node.
  struct alignas(64) Flight {
    std::atomic<std::uint32_t> nodes{0};
    std::atomic<std::uint64_t> weight{0};
  };

  boost::asio::io_context::executor_type executor_;
  const std::size_t index_;
  // Ordered nodes in flight to this loop, by the sending loop's counter.
  std::array<Flight, kSourceCounters> in_flight_{};
  // The room a waiter of this (sending) loop asks for, plus one; 0 while none waits.
  // Read by the targets at each weighted node they finish.
  std::atomic<std::uint64_t> room_wanted_{0};
  // Used only by this queue's own loop thread: the loops it sent weighted nodes to, and
  // the waiters for room.
  std::vector<LoopWakeQueue*> weighted_targets_;
  std::vector<RoomWaiter> room_waiters_;
  std::atomic<Node*> head_{nullptr}; // the newest node first
  std::atomic<bool> drain_posted_{false};
  std::atomic<bool> closed_{false};
  // Used only by this queue's own loop thread.
  std::vector<Parked> parked_;
  bool flush_posted_ = false;
};

} // namespace kestrum
