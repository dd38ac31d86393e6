/*
 * Announces a ban in two steps that can fail, building the pair and wrapping it in envelopes, and
 * queues frames after both have succeeded. One registry lock covers the wrapping and the queueing,
 * so the target list still fits the registry when it is used.
 */
#include "links/admission/remote_ban.hpp"

#include <array>

#include "core/diagnostic_line.hpp"
#include "links/frames/link_ban_row.hpp"

namespace kestrum {

namespace {

void remote_ban_degraded(std::string_view what) {
  DiagnosticLine("KESTRUM_SERVER_LINK_DEGRADED").field("error_id", what).emit();
}

} // namespace

RemoteBanAnnouncement announce_remote_ban(ServerLinkRuntime& runtime, std::string_view nick,
                                          const LinkBanRow& ban, std::int32_t origin, bool utf8) {
  auto pair = build_link_ban_pair(nick, ban, utf8);
  if (!pair) {
    remote_ban_degraded("remote-ban-encode");
    return RemoteBanAnnouncement::NotEncoded;
  }
  // The array order sets the sending order: the removal comes before the ban line.
  const std::array frames{std::move(pair->first), std::move(pair->second)};
  // Taken after the encoding, which needs no registry, and held to the end.
  LinkRegistryGuard guard = runtime.registry().lock();
  std::optional<LinkBroadcastTargets> wrapped = guard->broadcast_targets(origin, frames);
  if (!wrapped) {
    remote_ban_degraded("remote-ban-broadcast");
    return RemoteBanAnnouncement::NotEnveloped;
  }
  for (const auto& [name, generation] : wrapped->targets) {
    for (const LinkFrame& envelope : wrapped->envelopes) {
      guard->send_or_hold(name, generation, envelope);
    }
  }
  return RemoteBanAnnouncement::Sent;
}

} // namespace kestrum
