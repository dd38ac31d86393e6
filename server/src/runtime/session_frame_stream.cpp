#include "runtime/session_frame_stream.hpp"

#include <utility>

namespace kestrum {

boost::asio::awaitable<bool> FrameStreamSender::send(protocol::SharedBytes frame) {
  if (!queue_) {
    co_return false;
  }
  const std::shared_ptr<frame_stream_detail::Queue> queue = queue_;
  co_return co_await queue->push(std::optional<protocol::SharedBytes>(std::move(frame)));
}

boost::asio::awaitable<void> FrameStreamSender::end() {
  const std::shared_ptr<frame_stream_detail::Queue> queue = std::exchange(queue_, nullptr);
  if (queue) {
    (void)co_await queue->push(std::nullopt);
  }
}

void FrameStreamSender::finish() noexcept {
  if (!queue_) {
    return;
  }
  // g++ 12 reports the empty optional's buffer, which it never holds, as maybe unset.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  if (!queue_->try_push(std::nullopt)) {
    queue_->close();
  }
#pragma GCC diagnostic pop
  queue_.reset();
}

FrameStreamReceiver::~FrameStreamReceiver() {
  if (queue_) {
    queue_->close();
  }
}

boost::asio::awaitable<std::optional<protocol::SharedBytes>> FrameStreamReceiver::next() {
  if (!queue_) {
    co_return std::nullopt;
  }
  std::optional<std::optional<protocol::SharedBytes>> item = co_await queue_->pop();
  if (!item || !*item) {
    queue_->close();
    queue_.reset();
    co_return std::nullopt;
  }
  co_return std::move(**item);
}

FrameStream FrameStream::create(const boost::asio::any_io_executor& executor,
                                std::size_t capacity) {
  auto queue = std::make_shared<frame_stream_detail::Queue>(executor, capacity == 0 ? 1 : capacity);
  return FrameStream{FrameStreamSender(queue), FrameStreamReceiver(queue)};
}

FrameStreamReceiver FrameStream::finished(const boost::asio::any_io_executor& executor,
                                          std::vector<protocol::SharedBytes> frames) {
  auto queue = std::make_shared<frame_stream_detail::Queue>(executor, frames.size() + 1);
  for (protocol::SharedBytes& frame : frames) {
    (void)queue->try_push(std::optional<protocol::SharedBytes>(std::move(frame)));
  }
  (void)queue->try_push(std::nullopt);
  return FrameStreamReceiver(queue);
}

} // namespace kestrum
