#include "links/admission/link_cleanup_worker.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "async/task_handle.hpp"
#include "links/admission/link_activation.hpp"

namespace kestrum {

void ensure_link_cleanup_worker(const std::shared_ptr<LinkAdmissionDesk>& desk,
                                const boost::asio::any_io_executor& executor) {
  if (!desk->claim_cleanup_worker()) {
    return;
  }
  spawn_detached(executor, run_link_cleanup_worker(desk->cleanup_queue(), desk));
}

boost::asio::awaitable<void> run_link_cleanup_worker(std::shared_ptr<LinkCleanupQueue> queue,
                                                     std::weak_ptr<LinkAdmissionDesk> desk) {
  auto bell = std::make_shared<WakeBell>(co_await boost::asio::this_coro::executor);
  for (;;) {
    std::optional<LinkCleanupRequest> request = co_await queue->next(bell);
    if (!request) {
      co_return;
    }
    std::shared_ptr<LinkAdmissionDesk> held = desk.lock();
    if (!held) {
      co_return;
    }
    if (request->activated) {
      // A retirement that finds nothing left to retire is harmless.
      LinkEvent lost{0};
      std::string name = std::move(request->server_name);
      (void)co_await retire_link(held, std::move(lost), std::move(name), request->generation);
    } else {
      (void)co_await clean_up_unactivated_link(held, std::move(*request));
    }
  }
}

boost::asio::awaitable<bool> clean_up_unactivated_link(std::shared_ptr<LinkAdmissionDesk> desk,
                                                       LinkCleanupRequest request) {
  std::optional<SemaphorePermit> change = co_await desk->change_lock().acquire();
  if (!change) {
    co_return false;
  }
  const std::string& name = request.server_name;
  const std::uint64_t generation = request.generation;
  co_return desk->runtime().with_publications([&](ServerPublicationTable& table) {
    bool removed = false;
    {
      LinkRegistryGuard guard = desk->runtime().registry().lock();
      guard->cancel_reservation(name, generation);
      const LinkSession* session = guard->session(name);
      if (session != nullptr && session->generation == generation &&
          session->state != LinkSessionState::Closed) {
        if (session->state <= LinkSessionState::Handshaking) {
          removed = guard->abort_link(name, generation);
        } else {
          const std::uint64_t token = guard.token();
          const std::vector<PreparedDisconnect> removal{{name, generation}};
          removed = apply_server_removals(std::move(guard), token, removal);
        }
      }
    }
    // Nothing is relayed and nobody told: the link was never announced to the network.
    if (table.primary_of(name, generation) != nullptr) {
      (void)table.remove_server_host(name);
    }
    return removed;
  });
}

} // namespace kestrum
