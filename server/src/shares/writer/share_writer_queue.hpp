#pragma once

// The share writer's request queue: many senders, one receiver, no bound. The writer
// bounds its own work by rounds of weight, and the share spool bounds what a session
// can send, so a push never waits and never finds the queue full.
//
// ShareWriterSender: copyable; every copy is one more sender. push() hands the request
// over, or, when the receiver is gone, drops it (which closes its reply channel) and
// answers false: the sender reports "share-writer-queue-closed".
//
// ShareWriterReceiver: move-only, owned by the writer thread. pop() blocks the calling
// thread until a request arrives, and answers none once the queue is empty and every
// sender is gone. Dropping the receiver closes the queue for all senders and drops the
// requests still in it unanswered.
//
// Thread-safe; pop() blocks a thread, so the writer runs on the blocking-work pool.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "shares/writer/share_writer_request.hpp"

namespace kestrum {

namespace share_writer_queue_detail {

struct Channel {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<ShareWriterRequest> requests;
  bool receiver_gone = false;
  bool senders_gone = false;
};

// One per queue, shared by every sender copy; the last copy's end tells the receiver.
class SenderGroup {
public:
  explicit SenderGroup(std::shared_ptr<Channel> channel) noexcept : channel_(std::move(channel)) {}
  SenderGroup(const SenderGroup&) = delete;
  SenderGroup& operator=(const SenderGroup&) = delete;
  ~SenderGroup();
  [[nodiscard]] const std::shared_ptr<Channel>& channel() const noexcept { return channel_; }

private:
  std::shared_ptr<Channel> channel_;
};

} // namespace share_writer_queue_detail

class ShareWriterReceiver;

class ShareWriterSender {
public:
  // True when queued; false when the receiver is gone (the request was dropped).
  bool push(ShareWriterRequest request) const;
  // False once the receiver is gone.
  [[nodiscard]] bool is_open() const;

private:
  friend std::pair<ShareWriterSender, ShareWriterReceiver> make_share_writer_queue();
  explicit ShareWriterSender(std::shared_ptr<share_writer_queue_detail::SenderGroup> group) noexcept
      : group_(std::move(group)) {}
  std::shared_ptr<share_writer_queue_detail::SenderGroup> group_;
};

class ShareWriterReceiver {
public:
  ShareWriterReceiver(ShareWriterReceiver&& other) noexcept = default;
  ShareWriterReceiver& operator=(ShareWriterReceiver&& other) noexcept;
  ShareWriterReceiver(const ShareWriterReceiver&) = delete;
  ShareWriterReceiver& operator=(const ShareWriterReceiver&) = delete;
  ~ShareWriterReceiver() { close(); }

  // The next request; waits for one. None: the queue is empty and every sender is gone.
  [[nodiscard]] std::optional<ShareWriterRequest> pop();
  // The next request if one is waiting; never waits.
  [[nodiscard]] std::optional<ShareWriterRequest> try_pop();
  // Closes the queue and drops what it holds; later pushes fail.
  void close() noexcept;

private:
  friend std::pair<ShareWriterSender, ShareWriterReceiver> make_share_writer_queue();
  explicit ShareWriterReceiver(std::shared_ptr<share_writer_queue_detail::Channel> channel) noexcept
      : channel_(std::move(channel)) {}
  std::shared_ptr<share_writer_queue_detail::Channel> channel_;
};

[[nodiscard]] std::pair<ShareWriterSender, ShareWriterReceiver> make_share_writer_queue();

} // namespace kestrum
