#pragma once

// A frame stream: encoded frames that the runtime hands to a session one by one, for an
// answer too long to build and hold as one list (the ignore list's listing). The runtime
// keeps the sending end, sends the frames in order and then finishes the stream; the
// session forwards each frame as it arrives, so neither side holds the whole answer.
//
// The stream is bounded: `send` waits while the stream is full. The end of the stream
// is the end of the answer: `end` marks it after the frames already sent, waiting for
// room, and the receiver still gets those frames. Destroying the sender (or `finish`)
// marks the end without waiting; when the stream is full at that moment it closes the
// stream instead, and the receiver sees the end at once, without the frames still
// pending.
//
// A receiver can also be looked at without waiting (try_next), for a task that waits on
// several sources at once: it attaches its bell, which the sender rings after each frame
// it puts in and when it ends or closes the stream.
//
// A default-constructed receiver is an empty stream that has already ended. One
// sender and one receiver; each belongs to one task, and the two may live on different
// threads.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/bounded_queue.hpp"
#include "async/wake_bell.hpp"
#include "async/wake_slot.hpp"
#include "protocol/frames/shared_bytes.hpp"

namespace kestrum {

namespace frame_stream_detail {
// An empty optional is the end mark.
using Queue = BoundedQueue<std::optional<protocol::SharedBytes>>;

// What the two ends share: the queue and the bell of a receiver that looks without
// waiting.
struct State {
  State(const boost::asio::any_io_executor& executor, std::size_t capacity)
      : queue(executor, capacity) {}
  Queue queue;
  WakeSlot reader;
};
} // namespace frame_stream_detail

// One look at a stream without waiting: a frame, nothing yet, or the end.
struct FrameStreamLook {
  enum class Kind : std::uint8_t { Frame, Pending, Ended };
  Kind kind = Kind::Pending;
  protocol::SharedBytes frame; // Frame: the frame
};

class FrameStreamSender {
public:
  FrameStreamSender(FrameStreamSender&&) noexcept = default;
  FrameStreamSender& operator=(FrameStreamSender&& other) noexcept {
    finish();
    state_ = std::move(other.state_);
    return *this;
  }
  FrameStreamSender(const FrameStreamSender&) = delete;
  FrameStreamSender& operator=(const FrameStreamSender&) = delete;
  ~FrameStreamSender() { finish(); }

  // Waits for room and sends the frame; false when the receiver is gone (the frame is
  // dropped) or the stream is finished.
  [[nodiscard]] boost::asio::awaitable<bool> send(protocol::SharedBytes frame);
  // Marks the end of the stream after the frames sent, waiting for room (see the file
  // comment). The sender is finished afterwards.
  [[nodiscard]] boost::asio::awaitable<void> end();
  // Marks the end without waiting. Idempotent.
  void finish() noexcept;

private:
  friend struct FrameStream;
  explicit FrameStreamSender(std::shared_ptr<frame_stream_detail::State> state)
      : state_(std::move(state)) {}
  std::shared_ptr<frame_stream_detail::State> state_;
};

class FrameStreamReceiver {
public:
  FrameStreamReceiver() = default;
  FrameStreamReceiver(FrameStreamReceiver&&) noexcept = default;
  FrameStreamReceiver& operator=(FrameStreamReceiver&&) noexcept = default;
  FrameStreamReceiver(const FrameStreamReceiver&) = delete;
  FrameStreamReceiver& operator=(const FrameStreamReceiver&) = delete;
  // Closes the stream: a sender waiting for room is released.
  ~FrameStreamReceiver();

  // The next frame, waiting for one; none at the end of the stream.
  [[nodiscard]] boost::asio::awaitable<std::optional<protocol::SharedBytes>> next();
  // The next frame if one is there, without waiting.
  [[nodiscard]] FrameStreamLook try_next();
  // From now on the sender rings `bell` after each frame and at the end (none: nobody).
  void attach(std::shared_ptr<WakeBell> bell);

private:
  friend struct FrameStream;
  explicit FrameStreamReceiver(std::shared_ptr<frame_stream_detail::State> state)
      : state_(std::move(state)) {}
  void end_here() noexcept;
  std::shared_ptr<frame_stream_detail::State> state_;
};

struct FrameStream {
  FrameStreamSender sender;
  FrameStreamReceiver receiver;

  // A stream that holds at most `capacity` (at least 1) pending frames.
  [[nodiscard]] static FrameStream create(const boost::asio::any_io_executor& executor,
                                          std::size_t capacity);
  // A stream that already holds `frames` and has ended.
  [[nodiscard]] static FrameStreamReceiver
  finished(const boost::asio::any_io_executor& executor, std::vector<protocol::SharedBytes> frames);
};

} // namespace kestrum
