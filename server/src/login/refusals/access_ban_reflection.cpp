#include "login/refusals/access_ban_reflection.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"
#include "links/session_hooks.hpp"
#include "protocol/frames/message_type.hpp"
#include "runtime/operator_notices_runtime.hpp"
#include "runtime/session_runtime.hpp"
#include "settings/operator_notice.hpp"
#include "texts/message_builders.hpp"
#include "texts/notice_frames.hpp"
#include "texts/text_formatting.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;

} // namespace

std::size_t store_reflected_bans(const Database& db, std::span<const AccessControlRule> rules,
                                 const IpAddress& client, const ResolvedAddressLookup& resolved,
                                 std::string_view actor, std::int64_t now) {
  std::size_t stored = 0;
  for (const AccessControlRule& rule : rules) {
    if (!rule.enabled || rule.action != AccessRuleAction::ReflectBan ||
        !access_rule_matches(rule, client, resolved)) {
      continue;
    }
    const auto inserted = insert_reflected_ban(db, client, actor, kReflectedBanReason, now);
    if (!inserted) {
      DiagnosticLine("KESTRUM_ACCESS_BAN_REFLECT_DEGRADED write-failed").emit();
    } else if (*inserted) {
      ++stored;
    }
  }
  return stored;
}

std::string reflected_ban_link_payload(std::string_view address, std::string_view server_name) {
  std::string payload = quote_protocol_word(address);
  payload += ' ';
  payload += quote_protocol_word(server_name);
  payload += ' ';
  payload += std::to_string(kReflectedBanSeconds);
  payload += ' ';
  payload += quote_protocol_word(kReflectedBanReason);
  payload += " 0";
  return payload;
}

boost::asio::awaitable<void> announce_reflected_ban(const SessionRuntime& runtime,
                                                    IpAddress address) {
  const std::string target = ip_address_text(address);
  if (runtime.linked_ban_notice && runtime.linked_ban_notice->load()) {
    const std::string text =
        render_ban_added(runtime.language, runtime.server_name, target, kReflectedBanReason,
                         static_cast<std::uint64_t>(kReflectedBanSeconds));
    NoticeFields fields(notice_kind_id(NoticeKind::BanAdd), 0, runtime.server_name, target);
    fields.fields.emplace_back(notice_field_id(NoticeField::Reason), std::string(kReflectedBanReason));
    (void)operator_notice_privileged_target(runtime, protocol::kUserModeSban, text,
                                            std::move(fields));
  }
  std::string payload = reflected_ban_link_payload(target, runtime.server_name);
  co_await broadcast_privileged_to_links(runtime, wire(MessageType::LinkTimedBan),
                                         std::move(payload));
}

} // namespace kestrum
