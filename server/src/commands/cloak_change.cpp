#include "commands/cloak_change.hpp"

#include <string>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "runtime/guild_lookups.hpp"
#include "protocol/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "texts/privileged_notice.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

void cloak_degraded(std::string_view what) {
  DiagnosticLine("KESTRUM_CLOAK_DEGRADED " + std::string(what)).emit();
}

} // namespace

SessionReplyBlocks finish_cloak_change(const SessionRuntime& runtime, const CloakChange& change,
                                       const SessionHandle& requester,
                                       const std::optional<NoticeTarget>& route, bool utf8) {
  // 1. The operators.
  auto [text, fields] = render_cloak_notice(runtime.language, change.name, change.cloaked,
                                            change.name);
  (void)operator_notice_privileged_target(runtime, kNoticeCategoryCloak, text, std::move(fields));

  // 2. The guild peers.
  if (runtime.guild_lookups && runtime.registry) {
    if (const auto presence = runtime.registry->presence_profile_by_name(change.name)) {
      runtime.guild_lookups->announce_presence(*presence);
    }
  }

  // 3. The user: the requesting terminal through the reply, the others by their outbox.
  const std::string own(
      lookup_protocol_text(change.cloaked ? ProtocolTextKey::CLOAK_SELF : ProtocolTextKey::UNCLOAK_SELF,
                           runtime.language)
          .text());
  SessionReplyBlocks reply;
  if (auto frame = encode_notice_frame(runtime.max_payload, route,
                                       protocol::encode_session_text(utf8, own), utf8)) {
    reply.push_back(std::move(*frame));
  }
  if (runtime.registry) {
    for (const SessionSnapshot& other : runtime.registry->sibling_session_snapshots(requester)) {
      const bool other_utf8 = other.identity.text_encoding != 0;
      auto frame = encode_notice_frame(runtime.max_payload, std::nullopt,
                                       protocol::encode_session_text(other_utf8, own), other_utf8);
      if (!frame) {
        cloak_degraded("sibling-notice");
        continue;
      }
      OutboxMessage message;
      message.frames.push_back(std::move(*frame));
      if (try_send_within_byte_budget(other.outbox, std::move(message)).status !=
          OutboxSendStatus::Sent) {
        cloak_degraded("other-terminals");
      }
    }
  }
  return reply;
}

} // namespace kestrum
