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
//   - A batch, or a single resumption rung from a thread that runs no loop (the blocking
//     pool), is pushed onto the target's queue without a lock, and only the push that
//     finds no drain pending posts one: one post and at most one thread wake-up per batch
//     however many producers push meanwhile.
//   - The target's drain resumes every waiter queued by then in one handler, in the order
//     they were pushed (a batch in the order it was parked).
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

#include <atomic>
#include <vector>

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

  static boost::asio::execution_context::id id; // NOLINT: Asio's service identity

  LoopWakeQueue(boost::asio::execution_context& context,
                boost::asio::io_context::executor_type executor);

  // The queue of the loop whose thread calls this; null outside loop threads.
  [[nodiscard]] static LoopWakeQueue* current() noexcept;
  // Makes this queue the calling thread's current one (for the loop's own thread).
  void enter_thread() noexcept;
  // The executor of this queue's loop.
  [[nodiscard]] boost::asio::io_context::executor_type executor() const noexcept { return executor_; }

  // Hands `node` to this queue's loop, from any thread: parked with the caller's own
  // loop until its turn ends when the caller runs a loop, else pushed at once. Never
  // waits.
  void send(Node* node) noexcept;

  // Destroys what is queued and parked; later pushes discard their nodes at once.
  void shutdown() override;

private:
  // The resumptions parked for one target loop, newest first.
  struct Parked {
    LoopWakeQueue* target = nullptr;
    Node* newest = nullptr;
    Node* oldest = nullptr;
  };

  // Pushes the chain newest..oldest (linked newest first) and posts a drain if none is
  // pending.
  void push_chain(Node* newest, Node* oldest) noexcept;
  // On this queue's own thread: keeps `node` for `target` until the turn ends.
  void park(LoopWakeQueue& target, Node* node) noexcept;
  void flush_parked() noexcept;
  void drain() noexcept;
  [[nodiscard]] Node* take_all_in_order() noexcept;
  static void discard_chain(Node* node) noexcept;

  boost::asio::io_context::executor_type executor_;
  std::atomic<Node*> head_{nullptr}; // the newest node first
  std::atomic<bool> drain_posted_{false};
  std::atomic<bool> closed_{false};
  // Used only by this queue's own loop thread.
  std::vector<Parked> parked_;
  bool flush_posted_ = false;
};

} // namespace kestrum
