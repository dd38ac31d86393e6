#include "operator_commands/server_acts.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "delivery/directory/user_directory.hpp"
#include "protocol/frames/notice.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "settings/operator_notice.hpp"
#include "texts/message_builders.hpp"
#include "texts/privileged_notice.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

std::optional<std::string> acting_linked_server(const SessionRuntime& runtime,
                                                const UserCommandCall& call) {
  if (!call.linked_actor || call.linked_actor->level != UserLevel::Console ||
      !runtime.user_directory) {
    return std::nullopt;
  }
  const std::optional<LinkRoute> route =
      runtime.user_directory->route_for_link(call.linked_actor->link_slot);
  if (!route || route->shown_name().empty()) {
    return std::nullopt;
  }
  return route->shown_name();
}

void tell_level_set_by_server(const SessionRuntime& runtime, std::string_view server,
                              const std::string& name, UserLevel level) {
  if (!runtime.registry) {
    return;
  }
  const std::uint8_t number = user_level_number(level);
  const std::string level_name = level_display_name(runtime, level);
  const std::string own = render_protocol_text(ProtocolTextKey::SERVER_LEVEL_SET, runtime.language,
                                               {{"server_name", server},
                                                {"level_name", level_name},
                                                {"level", std::to_string(number)}});
  bool refused = false;
  const std::vector<SessionSnapshot> terminals = runtime.registry->snapshots_by_username(nick_key(name));
  for (const SessionSnapshot& terminal : terminals) {
    const bool utf8 = terminal.identity.text_encoding != 0;
    auto frame = protocol::encode_error_message(protocol::encode_session_text(utf8, own),
                                                runtime.max_payload);
    bool sent = false;
    if (frame) {
      OutboxMessage message;
      message.frames.push_back(std::move(*frame));
      sent = try_send_within_byte_budget(terminal.outbox, std::move(message)).status ==
             OutboxSendStatus::Sent;
    }
    // Every terminal is offered the notice, whatever an earlier one did with it.
    refused = refused || !sent;
  }
  if (refused) {
    DiagnosticLine("KESTRUM_LINK_LEVEL_NOTICE_DEGRADED target-notice").emit();
  }
  // The user has just been told in the user's own words.
  std::vector<SessionRecipient> watchers = runtime.registry->level_notice_recipients();
  std::erase_if(watchers, [&](const SessionRecipient& watcher) {
    return std::ranges::any_of(terminals, [&](const SessionSnapshot& terminal) {
      return terminal.handle == watcher.handle;
    });
  });
  NoticeFields fields(notice_kind_id(NoticeKind::LevelChange), 0, server, name);
  fields.fields.emplace_back(notice_field_id(NoticeField::Level),
                             level_name + " (" + std::to_string(number) + ")");
  const std::string notice = render_level_set_notice(runtime.language, server, name, level_name, number);
  (void)send_privileged_notice(privileged_notifier(runtime), protocol::kUserModeLevel,
                               notice_recipients_from(std::move(watchers)), notice,
                               "KESTRUM_LINK_LEVEL_NOTICE_DEGRADED", std::move(fields));
}

} // namespace kestrum
