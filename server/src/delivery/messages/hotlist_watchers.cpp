#include "delivery/messages/hotlist_watchers.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "protocol/users/hotlist.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "registry/session_views.hpp"

namespace kestrum {

namespace {

void hotlist_notice_degraded(const char* event) {
  DiagnosticLine(event).emit();
}

} // namespace

void notify_hotlist_watchers(const UserEgress& egress, std::string_view user_name, bool signed_on,
                             std::uint8_t link_speed, HotlistNoticeFlags flags) {
  SessionRegistry& registry = egress.registry();
  const std::vector<HotlistWatcher> watchers = registry.hotlist_watchers(nick_key(user_name));
  for (const HotlistWatcher& watcher : watchers) {
    if (is_moderator_or_above(watcher.level) ? flags.exclude_privileged : (flags.cloaked && !signed_on)) {
      continue;
    }
    const auto nick = protocol::encode_session_text_strict(watcher.text_encoding != 0, user_name);
    if (!nick) {
      hotlist_notice_degraded("KESTRUM_HOTLIST_DEGRADED recipient-encoding");
      continue;
    }
    std::string watcher_key = nick_key(watcher.name);
    std::optional<SessionSnapshot> terminal =
        registry.find_terminal_snapshot(watcher_key, watcher.handle);
    if (!terminal) {
      continue;
    }
    const std::array<protocol::Frame, 1> frames{signed_on ? protocol::build_user_signon(*nick, link_speed)
                                                          : protocol::build_user_signoff(*nick)};
    const EgressOutcome outcome = deliver_to_local_terminal(
        egress, local_location_of(std::move(*terminal), std::move(watcher_key)), frames);
    if (outcome == EgressOutcome::Unavailable || outcome == EgressOutcome::PayloadTooLarge) {
      hotlist_notice_degraded("KESTRUM_HOTLIST_DEGRADED delivery");
    }
  }
}

void EgressHotlistContext::notify_hotlist_watchers(std::string_view user_name, bool signed_on,
                                                   std::uint8_t link_speed) {
  kestrum::notify_hotlist_watchers(egress_, user_name, signed_on, link_speed);
}

void EgressHotlistContext::notify_hotlist_watchers_except(std::string_view user_name,
                                                          bool signed_on, std::uint8_t link_speed,
                                                          HotlistNoticeFlags flags) {
  kestrum::notify_hotlist_watchers(egress_, user_name, signed_on, link_speed, flags);
}

} // namespace kestrum
