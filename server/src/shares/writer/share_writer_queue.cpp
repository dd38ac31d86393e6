/*
 * Implements the request queue on one shared Channel guarded by a mutex and a condition variable.
 * Sender copies share one SenderGroup, whose destructor flags that all senders are gone; closing
 * the receiver sets the opposite flag. Each side reads the other's flag under the lock.
 */
#include "shares/writer/share_writer_queue.hpp"

namespace kestrum {

namespace share_writer_queue_detail {

SenderGroup::~SenderGroup() {
  {
    // Set under the lock so that a receiver between its check and its sleep cannot miss the
    // wake-up.
    const std::lock_guard lock(channel_->mutex);
    channel_->senders_gone = true;
  }
  channel_->arrived.notify_all();
}

} // namespace share_writer_queue_detail

bool ShareWriterSender::push(ShareWriterRequest request) const {
  const auto& channel = group_->channel();
  {
    const std::lock_guard lock(channel->mutex);
    if (channel->receiver_gone) {
      return false; // `request` is dropped on return, closing its reply channel
    }
    channel->requests.push_back(std::move(request));
  }
  // One wake-up is enough, as there is a single receiver.
  channel->arrived.notify_one();
  return true;
}

bool ShareWriterSender::is_open() const {
  const auto& channel = group_->channel();
  const std::lock_guard lock(channel->mutex);
  return !channel->receiver_gone;
}

ShareWriterReceiver& ShareWriterReceiver::operator=(ShareWriterReceiver&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

std::optional<ShareWriterRequest> ShareWriterReceiver::pop() {
  std::unique_lock lock(channel_->mutex);
  channel_->arrived.wait(lock,
                         [this] { return !channel_->requests.empty() || channel_->senders_gone; });
  // Empty here means the senders are gone; requests queued before that are still handed out first.
  if (channel_->requests.empty()) {
    return std::nullopt;
  }
  ShareWriterRequest request = std::move(channel_->requests.front());
  channel_->requests.pop_front();
  return request;
}

std::optional<ShareWriterRequest> ShareWriterReceiver::try_pop() {
  const std::lock_guard lock(channel_->mutex);
  if (channel_->requests.empty()) {
    return std::nullopt;
  }
  ShareWriterRequest request = std::move(channel_->requests.front());
  channel_->requests.pop_front();
  return request;
}

void ShareWriterReceiver::close() noexcept {
  // The channel is null after a move or an earlier close, which makes the destructor's call
  // harmless.
  if (!channel_) {
    return;
  }
  std::deque<ShareWriterRequest> dropped;
  {
    const std::lock_guard lock(channel_->mutex);
    channel_->receiver_gone = true;
    dropped.swap(channel_->requests);
  }
  // Dropped outside the lock: each closes its reply channel.
  dropped.clear();
  channel_.reset();
}

std::pair<ShareWriterSender, ShareWriterReceiver> make_share_writer_queue() {
  auto channel = std::make_shared<share_writer_queue_detail::Channel>();
  // The group copies the pointer before the receiver takes it by move below.
  auto group = std::make_shared<share_writer_queue_detail::SenderGroup>(channel);
  return {ShareWriterSender(std::move(group)), ShareWriterReceiver(std::move(channel))};
}

} // namespace kestrum
