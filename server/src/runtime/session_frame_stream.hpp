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
#include "protocol/frames/shared_bytes.hpp"

namespace kestrum {

namespace frame_stream_detail {
// An empty optional is the end mark.
using Queue = BoundedQueue<std::optional<protocol::SharedBytes>>;
} // namespace frame_stream_detail

class FrameStreamSender {
public:
  FrameStreamSender(FrameStreamSender&&) noexcept = default;
  FrameStreamSender& operator=(FrameStreamSender&& other) noexcept {
    finish();
    queue_ = std::move(other.queue_);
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
  explicit FrameStreamSender(std::shared_ptr<frame_stream_detail::Queue> queue)
      : queue_(std::move(queue)) {}
  std::shared_ptr<frame_stream_detail::Queue> queue_;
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

private:
  friend struct FrameStream;
  explicit FrameStreamReceiver(std::shared_ptr<frame_stream_detail::Queue> queue)
      : queue_(std::move(queue)) {}
  std::shared_ptr<frame_stream_detail::Queue> queue_;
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
