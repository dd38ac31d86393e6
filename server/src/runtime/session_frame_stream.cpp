/*
 * Streams encoded frames from a sender to a receiver over a shared queue of optionals, in which an
 * empty optional marks the end. The sender rings the reader's bell after what it queues. Both
 * sides let go of the shared state once the stream is over, so later calls find a null pointer and
 * report the end at once.
 */
#include "runtime/session_frame_stream.hpp"

#include <utility>

namespace kestrum {

boost::asio::awaitable<bool> FrameStreamSender::send(protocol::SharedBytes frame) {
  if (!state_) {
    co_return false;
  }
  // This copy keeps the state alive across the wait, even if `state_` is reset meanwhile.
  const std::shared_ptr<frame_stream_detail::State> state = state_;
  const bool sent = co_await state->queue.push(std::optional<protocol::SharedBytes>(std::move(frame)));
  if (sent) {
    state->reader.ring();
  }
  co_return sent;
}

boost::asio::awaitable<void> FrameStreamSender::end() {
  const std::shared_ptr<frame_stream_detail::State> state = std::exchange(state_, nullptr);
  if (state) {
    (void)co_await state->queue.push(std::nullopt);
    state->reader.ring();
  }
}

// Ends the stream without waiting. When the end mark cannot be queued, the closed queue stands in
// for it: try_next() reads a closed queue with nothing to take as ended.
void FrameStreamSender::finish() noexcept {
  if (!state_) {
    return;
  }
  // g++ 12 reports the empty optional's buffer, which it never holds, as maybe unset.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  if (!state_->queue.try_push(std::nullopt)) {
    state_->queue.close();
  }
#pragma GCC diagnostic pop
  state_->reader.ring();
  state_.reset();
}

FrameStreamReceiver::~FrameStreamReceiver() {
  if (state_) {
    state_->queue.close();
  }
}

// Needs a non-null `state_`, which next() and try_next() check first.
void FrameStreamReceiver::end_here() noexcept {
  state_->queue.close();
  state_.reset();
}

boost::asio::awaitable<std::optional<protocol::SharedBytes>> FrameStreamReceiver::next() {
  if (!state_) {
    co_return std::nullopt;
  }
  std::optional<std::optional<protocol::SharedBytes>> item = co_await state_->queue.pop();
  // The outer optional is empty when the queue gave nothing, the inner one when the end mark came
  // out; both end the stream.
  if (!item || !*item) {
    end_here();
    co_return std::nullopt;
  }
  co_return std::move(**item);
}

FrameStreamLook FrameStreamReceiver::try_next() {
  if (!state_) {
    return {FrameStreamLook::Kind::Ended, {}};
  }
  std::optional<std::optional<protocol::SharedBytes>> item = state_->queue.try_pop();
  if (!item) {
    if (state_->queue.is_open()) {
      return {};
    }
    end_here();
    return {FrameStreamLook::Kind::Ended, {}};
  }
  if (!*item) {
    end_here();
    return {FrameStreamLook::Kind::Ended, {}};
  }
  return {FrameStreamLook::Kind::Frame, std::move(**item)};
}

void FrameStreamReceiver::attach(std::shared_ptr<WakeBell> bell) {
  if (state_) {
    state_->reader.set(std::move(bell));
  }
}

FrameStream FrameStream::create(const boost::asio::any_io_executor& executor,
                                std::size_t capacity) {
  auto state = std::make_shared<frame_stream_detail::State>(executor, capacity == 0 ? 1 : capacity);
  return FrameStream{FrameStreamSender(state), FrameStreamReceiver(state)};
}

FrameStreamReceiver FrameStream::finished(const boost::asio::any_io_executor& executor,
                                          std::vector<protocol::SharedBytes> frames) {
  // One place more than the frames, for the end mark: 3 frames get 4 places, so the ignored
  // try_push results cannot hide a lack of room. With no frames the mark stands alone.
  auto state = std::make_shared<frame_stream_detail::State>(executor, frames.size() + 1);
  for (protocol::SharedBytes& frame : frames) {
    (void)state->queue.try_push(std::optional<protocol::SharedBytes>(std::move(frame)));
  }
  (void)state->queue.try_push(std::nullopt);
  return FrameStreamReceiver(state);
}

} // namespace kestrum
