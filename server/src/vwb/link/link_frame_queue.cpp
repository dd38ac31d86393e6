#include "vwb/link/link_frame_queue.hpp"

#include <utility>

namespace kestrum {

bool VwbLinkFrameQueue::push(protocol::Frame frame) {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [this] { return closed_ || frames_.size() < capacity_; });
  if (closed_) {
    return false;
  }
  frames_.push_back(std::move(frame));
  changed_.notify_all();
  return true;
}

void VwbLinkFrameQueue::finish() {
  const std::lock_guard lock(lock_);
  finished_ = true;
  changed_.notify_all();
}

std::optional<protocol::Frame> VwbLinkFrameQueue::pop() {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [this] { return closed_ || finished_ || !frames_.empty(); });
  if (closed_ || frames_.empty()) {
    return std::nullopt;
  }
  protocol::Frame frame = std::move(frames_.front());
  frames_.pop_front();
  changed_.notify_all();
  return frame;
}

std::vector<protocol::Frame> VwbLinkFrameQueue::take_ready(bool& ended) {
  std::vector<protocol::Frame> taken;
  const std::lock_guard lock(lock_);
  if (!closed_) {
    taken.reserve(frames_.size());
    for (protocol::Frame& frame : frames_) {
      taken.push_back(std::move(frame));
    }
    frames_.clear();
  }
  ended = taken.empty() && (closed_ || finished_);
  changed_.notify_all();
  return taken;
}

void VwbLinkFrameQueue::close() {
  const std::lock_guard lock(lock_);
  closed_ = true;
  frames_.clear();
  changed_.notify_all();
}

} // namespace kestrum
