#include "dispatch/browse_notice.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "protocol/frame.hpp"
#include "registry/session_registry.hpp"
#include "runtime/command_replies.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/message_builders.hpp"

namespace kestrum {

void notify_browsed_user(const SessionRuntime& runtime, std::string_view target,
                         std::string_view requester, UserLevel requester_level,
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
    auto frame = protocol::encode_frame(404, *text, runtime.max_payload);
    if (!frame) {
      continue;
    }
    deliver_own_frames(*runtime.registry, terminal.handle, {std::move(*frame)});
  }
}

} // namespace kestrum
