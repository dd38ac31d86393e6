/*
 * Floods one frame to the links and looks up a link's dialect by generation. Both functions turn
 * the weak handle into a strong one before touching the registry, which keeps the runtime alive
 * while its registry is locked.
 */
#include "links/runtime/link_command_steps.hpp"

#include <utility>
#include <vector>

#include "links/runtime/server_link_runtime.hpp"

namespace kestrum {

namespace {

bool is_backup_storage_type(std::uint16_t message_type) {
  return protocol::kBackupLinkTypes.holds(message_type);
}

// Only links that negotiated the backup-storage exchange understand its messages.
bool takes_backup_storage(const LinkSession* session) {
  return session != nullptr && session->backup_relay && session->dialect == LinkDialect::Kestrum;
}

} // namespace

std::size_t broadcast_enveloped_to_links(const std::weak_ptr<ServerLinkRuntime>& runtime,
                                         const LinkFrame& frame) {
  const auto live = runtime.lock();
  const std::optional<std::int32_t> own = live ? live->own_server_id() : std::nullopt;
  if (!own) {
    return 0;
  }
  auto guard = live->registry().lock();
  // Read under the same hold of the lock as the flood below, so no other holder can change the
  // routes in between.
  const std::size_t routes = guard->topology().id_routes().size();
  std::optional<LinkFlood> flood = guard->flood_deliveries(*own, std::span(&frame, 1));
  if (!flood) {
    return 0;
  }
  const bool backup_storage = is_backup_storage_type(frame.message_type);
  for (LinkDelivery& delivery : flood->deliveries) {
    // The check runs per delivery, by server name; a name with no session is skipped too. Other
    // message types go out without this lookup.
    if (backup_storage && !takes_backup_storage(guard->session(delivery.server_name))) {
      continue;
    }
    guard->send_or_hold(delivery.server_name, delivery.generation, std::move(delivery.frame));
  }
  return routes;
}

std::uint8_t link_dialect_of_origin(const std::weak_ptr<ServerLinkRuntime>& runtime,
                                    std::uint64_t generation) {
  const auto live = runtime.lock();
  if (!live) {
    return 255;
  }
  auto guard = live->registry().lock();
  for (const auto& [name, session] : guard->sessions()) {
    // A closed session does not count even when its generation matches, so the answer for it is
    // 255.
    if (session.generation == generation && session.state != LinkSessionState::Closed) {
      return static_cast<std::uint8_t>(session.dialect);
    }
  }
  return 255;
}

} // namespace kestrum
