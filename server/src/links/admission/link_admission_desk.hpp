#pragma once

// LinkAdmissionDesk: what the link paths share beside the link runtime once a peer is
// admitted: the link change lock (retirements, relayed departures and cleanups run one at
// a time under it, always taken before the publication table's and the registry's
// locks), the calls into local state that a retirement makes, and the cleanup queue that
// link leases post to.
//
// Leases. Every link in progress holds a LinkLease for its name and generation. A link
// that ends normally is retired by its own task (retire_link), which marks the lease
// retired. A lease dropped without that mark (the task failed or was cancelled) cannot
// wait for the asynchronous locks a cleanup needs, so it posts a request to the cleanup
// queue, which never blocks; the one cleanup worker of the desk takes the requests in
// order and removes what the ended link left in the registry and the publication table.
// Entries of another generation (the server already linked again) are never touched.
//
// The desk owns the runtime; the worker holds the desk weakly and ends when the desk is
// gone. One desk per link runtime. Thread-safe.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/async_semaphore.hpp"
#include "async/wake_bell.hpp"
#include "links/runtime/server_link_runtime.hpp"

namespace kestrum {

// The calls into local state after a link or a server behind it went away. Any may be
// empty (that step is skipped); the service binds them to the link inbound sink.
struct LinkRetirementHooks {
  // The users that arrived through the link of `generation` are gone.
  std::function<boost::asio::awaitable<void>(std::uint64_t generation)> drop_link_users;
  // The server `server_id` behind the link of `generation` went offline.
  std::function<boost::asio::awaitable<void>(std::int32_t server_id, std::uint64_t generation)>
      drop_offline_server;
};

struct LinkCleanupRequest {
  std::string server_name;
  std::uint64_t generation = 0;
  bool activated = false;

  friend bool operator==(const LinkCleanupRequest&, const LinkCleanupRequest&) = default;
};

// The unbounded queue between leases and the cleanup worker. A request posted after the
// queue closed is dropped with one "KESTRUM_SERVER_LINK_CLEANUP_DEGRADED
// error_id=cleanup-coordinator-closed" line.
class LinkCleanupQueue {
public:
  void post(LinkCleanupRequest request);
  void close();
  // The worker's side: the next request, waiting on `bell` while none is queued; none
  // once the queue is closed and empty.
  [[nodiscard]] boost::asio::awaitable<std::optional<LinkCleanupRequest>>
  next(std::shared_ptr<WakeBell> bell);

private:
  std::mutex mutex_;
  std::deque<LinkCleanupRequest> items_;
  std::shared_ptr<WakeBell> bell_;
  bool closed_ = false;
};

class LinkLease {
public:
  LinkLease(std::shared_ptr<LinkCleanupQueue> queue, std::string server_name,
            std::uint64_t generation)
      : queue_(std::move(queue)), server_name_(std::move(server_name)), generation_(generation) {}
  LinkLease(LinkLease&&) noexcept = default;
  LinkLease& operator=(LinkLease&&) = delete;
  LinkLease(const LinkLease&) = delete;
  LinkLease& operator=(const LinkLease&) = delete;
  ~LinkLease();

  void mark_activated() noexcept { activated_ = true; }
  void mark_retired() noexcept { retired_ = true; }

private:
  std::shared_ptr<LinkCleanupQueue> queue_; // null once moved from
  std::string server_name_;
  std::uint64_t generation_;
  bool activated_ = false;
  bool retired_ = false;
};

class LinkAdmissionDesk {
public:
  LinkAdmissionDesk(std::shared_ptr<ServerLinkRuntime> runtime, LinkRetirementHooks hooks);
  ~LinkAdmissionDesk();
  LinkAdmissionDesk(const LinkAdmissionDesk&) = delete;
  LinkAdmissionDesk& operator=(const LinkAdmissionDesk&) = delete;

  [[nodiscard]] ServerLinkRuntime& runtime() const noexcept { return *runtime_; }
  // For the steps that keep the runtime across their awaits.
  [[nodiscard]] const std::shared_ptr<ServerLinkRuntime>& shared_runtime() const noexcept {
    return runtime_;
  }
  [[nodiscard]] const AsyncSemaphore& change_lock() const noexcept { return change_lock_; }
  [[nodiscard]] const LinkRetirementHooks& hooks() const noexcept { return hooks_; }

  [[nodiscard]] LinkLease lease(std::string server_name, std::uint64_t generation) const {
    return LinkLease(cleanup_, std::move(server_name), generation);
  }

  [[nodiscard]] const std::shared_ptr<LinkCleanupQueue>& cleanup_queue() const noexcept {
    return cleanup_;
  }
  // True for the one caller that is to start the cleanup worker (the first one).
  [[nodiscard]] bool claim_cleanup_worker() noexcept { return !worker_started_.exchange(true); }

private:
  std::shared_ptr<ServerLinkRuntime> runtime_;
  LinkRetirementHooks hooks_;
  AsyncSemaphore change_lock_;
  std::shared_ptr<LinkCleanupQueue> cleanup_ = std::make_shared<LinkCleanupQueue>();
  std::atomic<bool> worker_started_{false};
};

} // namespace kestrum
