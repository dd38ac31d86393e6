#pragma once

// SessionEvent: one unit of work of a logged-in user (or of the server on a connection's
// behalf) that a connection posts to its listener's session-event executor, and the
// bounded queue that carries events from the connections of one listener binding to it.
//
// So far an event is only what the executor reads of it: its variant number and, for a
// client message (variant 78), the OpenNap message type; a refusal at the session limit
// (variant 91) carries the peer's socket address. The registered session runtime grows
// the event kinds in this file.
//
// The queue: any number of SessionEventSender copies post without waiting; the one
// SessionEventReceiver takes events out. The queue is closed for the receiver once every
// sender is gone and every queued event has been taken; events queued before the last
// sender went are still handed out. Senders, the receiver and their queue are
// thread-safe; the receiver belongs to one task.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bounded_queue.hpp"
#include "wake_bell.hpp"

namespace kestrum {

class SessionEvent {
public:
  static constexpr std::uint16_t kClientMessage = 78;
  static constexpr std::uint16_t kRefusedAtSessionLimit = 91;
  // The variant of a default-constructed event, which the queue's machinery needs; no
  // producer posts one.
  static constexpr std::uint16_t kNoEvent = 0xFFFF;

  SessionEvent() = default;

  // A client message of `message_type` from a logged-in session.
  [[nodiscard]] static SessionEvent client_message(std::uint16_t message_type) {
    return SessionEvent(kClientMessage, message_type, std::nullopt);
  }
  // A connection refused because the session limit was reached.
  [[nodiscard]] static SessionEvent
  refused_at_session_limit(const boost::asio::ip::tcp::endpoint& peer) {
    return SessionEvent(kRefusedAtSessionLimit, 0, peer);
  }
  // An event of another variant, whose own content the runtime will carry.
  [[nodiscard]] static SessionEvent of_variant(std::uint16_t variant) {
    return SessionEvent(variant, 0, std::nullopt);
  }

  [[nodiscard]] std::uint16_t variant() const noexcept { return variant_; }
  // The message type of a client message; none for other variants.
  [[nodiscard]] std::optional<std::uint16_t> client_message_type() const noexcept {
    if (variant_ != kClientMessage) {
      return std::nullopt;
    }
    return message_type_;
  }
  // The peer of a refusal at the session limit; none for other variants.
  [[nodiscard]] const std::optional<boost::asio::ip::tcp::endpoint>& refused_peer() const noexcept {
    return peer_;
  }

private:
  SessionEvent(std::uint16_t variant, std::uint16_t message_type,
               std::optional<boost::asio::ip::tcp::endpoint> peer)
      : variant_(variant), message_type_(message_type), peer_(std::move(peer)) {}

  std::uint16_t variant_ = kNoEvent;
  std::uint16_t message_type_ = 0;
  std::optional<boost::asio::ip::tcp::endpoint> peer_;
};

namespace session_event_detail {
struct Queue {
  Queue(const boost::asio::any_io_executor& executor, std::size_t capacity)
      : items(executor, capacity), bell(std::make_shared<WakeBell>(executor)) {}
  BoundedQueue<SessionEvent> items;
  std::shared_ptr<WakeBell> bell;
  std::atomic<std::size_t> senders{0};
};
} // namespace session_event_detail

class SessionEventSender {
public:
  // A sender of no queue: every post is refused.
  SessionEventSender() = default;
  SessionEventSender(const SessionEventSender& other);
  SessionEventSender& operator=(const SessionEventSender& other);
  SessionEventSender(SessionEventSender&& other) noexcept = default;
  SessionEventSender& operator=(SessionEventSender&& other) noexcept;
  ~SessionEventSender();

  // Queues the event when there is room; false (the event dropped) when the queue is
  // full or this sender has no queue.
  [[nodiscard]] bool try_post(SessionEvent event) const;

private:
  friend struct SessionEventChannel;
  explicit SessionEventSender(std::shared_ptr<session_event_detail::Queue> queue);
  void drop() noexcept;
  std::shared_ptr<session_event_detail::Queue> queue_;
};

class SessionEventReceiver {
public:
  // The next queued event without waiting; none when nothing is queued.
  [[nodiscard]] std::optional<SessionEvent> try_take() { return queue_->items.try_pop(); }
  // True once every sender is gone (events may still be queued: take them first).
  [[nodiscard]] bool senders_gone() const noexcept { return queue_->senders.load() == 0; }
  // Rung when an event is queued and when the last sender goes; the executor also hangs
  // the ends of its event tasks on it.
  [[nodiscard]] const std::shared_ptr<WakeBell>& bell() const noexcept { return queue_->bell; }

private:
  friend struct SessionEventChannel;
  explicit SessionEventReceiver(std::shared_ptr<session_event_detail::Queue> queue)
      : queue_(std::move(queue)) {}
  std::shared_ptr<session_event_detail::Queue> queue_;
};

// A new queue of `capacity` places (at least 1) with its first sender and its receiver.
struct SessionEventChannel {
  SessionEventSender sender;
  SessionEventReceiver receiver;

  [[nodiscard]] static SessionEventChannel create(const boost::asio::any_io_executor& executor,
                                                  std::size_t capacity);
};

} // namespace kestrum
