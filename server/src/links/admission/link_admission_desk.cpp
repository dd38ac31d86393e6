#include "links/admission/link_admission_desk.hpp"

#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"

namespace kestrum {

void LinkCleanupQueue::post(LinkCleanupRequest request) {
  std::shared_ptr<WakeBell> bell;
  bool closed = false;
  {
    const std::scoped_lock lock(mutex_);
    closed = closed_;
    if (!closed) {
      items_.push_back(std::move(request));
      bell = bell_;
    }
  }
  if (closed) {
    DiagnosticLine("KESTRUM_SERVER_LINK_CLEANUP_DEGRADED")
        .field("error_id", "cleanup-coordinator-closed")
        .emit();
  } else if (bell) {
    bell->ring();
  }
}

void LinkCleanupQueue::close() {
  std::shared_ptr<WakeBell> bell;
  {
    const std::scoped_lock lock(mutex_);
    closed_ = true;
    bell = bell_;
  }
  if (bell) {
    bell->ring();
  }
}

boost::asio::awaitable<std::optional<LinkCleanupRequest>>
LinkCleanupQueue::next(std::shared_ptr<WakeBell> bell) {
  for (;;) {
    {
      const std::scoped_lock lock(mutex_);
      bell_ = bell;
      if (!items_.empty()) {
        LinkCleanupRequest request = std::move(items_.front());
        items_.pop_front();
        co_return request;
      }
      if (closed_) {
        co_return std::nullopt;
      }
    }
    co_await bell->wait();
  }
}

LinkLease::~LinkLease() {
  if (queue_ && !retired_) {
    queue_->post(LinkCleanupRequest{std::move(server_name_), generation_, activated_});
  }
}

LinkAdmissionDesk::LinkAdmissionDesk(std::shared_ptr<ServerLinkRuntime> runtime,
                                     LinkRetirementHooks hooks)
    : runtime_(std::move(runtime)), hooks_(std::move(hooks)),
      change_lock_(AsyncSemaphore::create(1).value()) {}

LinkAdmissionDesk::~LinkAdmissionDesk() {
  cleanup_->close();
  change_lock_.close();
}

} // namespace kestrum
