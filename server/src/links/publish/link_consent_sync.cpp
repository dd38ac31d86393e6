/*
 * Takes user names from a queue and has a fresh record of each published through the link
 * runtime's job queue, waiting for one job before it takes the next name.
 */
#include "links/publish/link_consent_sync.hpp"

#include <optional>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "links/publish/user_publications.hpp"

namespace kestrum {

boost::asio::awaitable<void> run_link_consent_sync(RelayReceiver<std::string> changes,
                                                   std::weak_ptr<ServerLinkRuntime> links) {
  for (;;) {
    std::optional<std::string> name = co_await changes.pop();
    if (!name) {
      co_return;
    }
    // Locked anew for each name, so waiting on an empty queue does not keep the runtime alive.
    const std::shared_ptr<ServerLinkRuntime> hub = links.lock();
    if (!hub) {
      changes.close();
      co_return;
    }
    auto work = [hub, user = std::move(*name)]() -> boost::asio::awaitable<bool> {
      const RecordPublication published =
          co_await publish_user_record_filtered(hub, user, kKestrumDialectOnly);
      co_return published != RecordPublication::Failed;
    };
    const bool published = co_await hub->hand_off_link_work(std::move(work));
    // A failed name is not queued again; the loop goes on with the next.
    if (!published) {
      DiagnosticLine("KESTRUM_SERVER_LINK_CONSENT_DEGRADED").emit();
    }
  }
}

} // namespace kestrum
