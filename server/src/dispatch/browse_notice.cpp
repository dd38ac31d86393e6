#include "dispatch/browse_notice.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "async/task_handle.hpp"
#include "delivery/messages/messaging_events.hpp"
#include "delivery/directory/user_directory.hpp"
#include "delivery/egress/user_egress.hpp"
#include "delivery/egress/user_egress_delivery.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "registry/session_registry.hpp"
#include "runtime/command_replies.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/message_builders.hpp"

namespace kestrum {
namespace {

// The notice for one terminal behind a link.
struct RemoteBrowseNotice {
  UserLocation location;
  protocol::Frame frame;
};

// Hands each notice to its link, one after the other. It runs after its caller has
// returned, so it owns everything it reads.
boost::asio::awaitable<void> send_remote_browse_notices(UserEgress egress,
                                                        std::vector<RemoteBrowseNotice> notices) {
  for (RemoteBrowseNotice& notice : notices) {
    (void)co_await deliver_frames_to_location(egress, std::move(notice.location),
                                              std::move(notice.frame));
  }
}

// The notices for the target's terminals on linked servers that take them.
std::vector<RemoteBrowseNotice> remote_browse_notices(const SessionRuntime& runtime,
                                                      std::string_view target_key,
                                                      std::string_view requester,
                                                      std::string_view address,
                                                      std::string_view level_name) {
  std::vector<RemoteBrowseNotice> notices;
  if (!runtime.user_directory) {
    return notices;
  }
  for (const NetworkUserView& entry : runtime.user_directory->remote_user_entries(target_key)) {
    if (!is_moderator_or_above(entry.level) ||
        (entry.mode_mask & protocol::kUserModeBrowse) != 0) {
      continue;
    }
    const std::optional<LinkRoute> route = runtime.user_directory->route_for_link(entry.link_slot);
    if (!route || route->link_id != entry.link_id) {
      continue;
    }
    std::optional<std::string> text = render_browse_request_notice(
        runtime.language, requester, address, level_name, route->text_encoding == kLinkRouteUtf8);
    if (!text) {
      continue;
    }
    notices.push_back(RemoteBrowseNotice{
        remote_location_of(entry),
        protocol::Frame{protocol::wire(protocol::MessageType::ErrorMessage),
                        protocol::SharedBytes::freeze(std::move(*text))}});
  }
  return notices;
}

} // namespace

void notify_browsed_user(const SessionRuntime& runtime, boost::asio::any_io_executor executor,
                         std::string_view target, std::string_view requester,
                         UserLevel requester_level,
                         const std::optional<Ipv4Octets>& requester_address) {
  const std::string target_key = nick_key(target);
  if (!runtime.registry || target_key == nick_key(requester)) {
    return;
  }
  const std::vector<SessionSnapshot> terminals = runtime.registry->snapshots_by_username(target_key);
  if (terminals.empty()) {
    return;
  }
  const std::string address = ipv4_octets_text(requester_address);
  const std::string level_name = level_display_name(runtime, requester_level);
  for (const SessionSnapshot& terminal : terminals) {
    if (!is_moderator_or_above(terminal.identity.level) ||
        (terminal.identity.mode_mask & protocol::kUserModeBrowse) != 0) {
      continue;
    }
    const bool utf8 = terminal.identity.text_encoding != 0;
    const std::optional<std::string> text =
        render_browse_request_notice(runtime.language, requester, address, level_name, utf8);
    if (!text) {
      continue;
    }
    auto frame = protocol::encode_frame(wire(protocol::MessageType::ErrorMessage), *text,
                                        runtime.max_payload);
    if (!frame) {
      continue;
    }
    deliver_own_frames(*runtime.registry, terminal.handle, {std::move(*frame)});
  }
  std::vector<RemoteBrowseNotice> remote =
      remote_browse_notices(runtime, target_key, requester, address, level_name);
  if (!remote.empty()) {
    (void)spawn_task<void>(std::move(executor), "browse-notice-links",
                           send_remote_browse_notices(user_egress_of(runtime), std::move(remote)));
  }
}

} // namespace kestrum
