#include "links/registry/link_outbox.hpp"

#include <algorithm>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "protocol/frames/frame.hpp"

namespace kestrum {

std::size_t link_queue_cost(const LinkFrame& frame) noexcept {
  return protocol::kFrameHeaderSize + frame.payload.size() + kLinkQueueItemOverhead;
}

LinkOutbox::LinkOutbox(std::string host, std::size_t budget)
    : host_(std::move(host)), budget_(budget) {}

LinkPush LinkOutbox::push(LinkFrame frame, std::uint8_t flag,
                          std::shared_ptr<LinkSendCompletion> completion) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    return LinkPush::Closed;
  }
  const std::size_t cost = link_queue_cost(frame);
  if (cost > budget_ - counted_) {
    return overflow(lock);
  }
  counted_ += cost;
  items_.push_back(LinkOutboxItem{std::move(frame), flag, std::move(completion)});
  wake(lock);
  return LinkPush::Queued;
}

LinkPush LinkOutbox::reserve_held(std::size_t cost) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    return LinkPush::Closed;
  }
  if (cost > budget_ - counted_) {
    return overflow(lock);
  }
  counted_ += cost;
  return LinkPush::Queued;
}

void LinkOutbox::release_held(std::size_t cost) noexcept {
  const std::scoped_lock lock(mutex_);
  counted_ -= std::min(cost, counted_);
}

void LinkOutbox::push_held(std::vector<LinkOutboxItem> items) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    return;
  }
  for (LinkOutboxItem& item : items) {
    items_.push_back(std::move(item));
  }
  wake(lock);
}

std::vector<LinkOutboxItem> LinkOutbox::take() {
  const std::scoped_lock lock(mutex_);
  for (const LinkOutboxItem& item : items_) {
    counted_ -= std::min(link_queue_cost(item.frame), counted_);
  }
  return std::exchange(items_, {});
}

void LinkOutbox::set_waker(std::function<void()> waker) {
  const std::scoped_lock lock(mutex_);
  waker_ = std::make_shared<const std::function<void()>>(std::move(waker));
}

void LinkOutbox::close() {
  std::unique_lock lock(mutex_);
  if (closed_) {
    return;
  }
  closed_ = true;
  wake(lock);
}

bool LinkOutbox::closed() const {
  const std::scoped_lock lock(mutex_);
  return closed_;
}

std::size_t LinkOutbox::counted_bytes() const {
  const std::scoped_lock lock(mutex_);
  return counted_;
}

LinkPush LinkOutbox::overflow(std::unique_lock<ShortHoldMutex>& lock) {
  // The peer has stopped reading (or reads far slower than the network talks): close
  // the link rather than buffer without bound. Queued items stay so the writer can
  // still end cleanly; nothing more is accepted.
  closed_ = true;
  DiagnosticLine("KESTRUM_SERVER_LINK_DEGRADED")
      .field("error_id", "send-queue-full")
      .field("host", host_)
      .emit();
  wake(lock);
  return LinkPush::Full;
}

void LinkOutbox::wake(std::unique_lock<ShortHoldMutex>& lock) {
  std::shared_ptr<const std::function<void()>> waker = waker_;
  lock.unlock();
  if (waker && *waker) {
    (*waker)();
  }
}

} // namespace kestrum
