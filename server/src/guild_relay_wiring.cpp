#include "guild_relay_wiring.hpp"

#include <utility>

#include "force_enter_settings.hpp"
#include "observability/diagnostic_line.hpp"
#include "protocol_text.hpp"

namespace kestrum {

RelayTextLookup protocol_relay_text_lookup(ProtocolLanguage language) {
  return [language](ProtocolTextKey key) -> std::optional<std::string> {
    return std::string(lookup_protocol_text(key, language).text());
  };
}

std::shared_ptr<GuildService>
wire_guild_relay(const OpenNapRuntimeSettings& settings, const LinkSinkHandles& link_handles,
                 SessionServices& session_services, SetOnceWeak<GuildService>& guild_slot,
                 const RelayTextLookup& texts) {
  std::optional<std::string> before = texts(ProtocolTextKey::PRIVATE_MESSAGE_OFFLINE_PREFIX);
  if (!before) {
    DiagnosticLine("KESTRUM_GUILD_DEGRADED").field("error_id", "relay-messages").emit();
    return nullptr;
  }
  std::optional<std::string> after = texts(ProtocolTextKey::PRIVATE_MESSAGE_OFFLINE_SUFFIX);

  GuildServiceParts parts;
  parts.user_offline_texts = {std::move(*before), std::move(after).value_or(std::string())};
  parts.max_payload = settings.max_payload;
  parts.language = protocol_language(settings.protocol_locale);
  parts.identity = guild_identity(settings.server_fqdn, settings.display_name);
  parts.sessions = link_handles.sessions ? link_handles.sessions : session_services.registry;
  parts.directory = link_handles.directory;
  auto guild = std::make_shared<GuildService>(std::move(parts));

  // Still to be plugged in by the parts that will own them: the channel membership
  // state's guild slot, the session relay state with its channel side and the relay
  // contexts built from it, the route context's guild slot, the guild link bridge slot
  // of the server-link bundle (once the guild service implements GuildLinkBridge), and
  // the start of the guild's own task.
  session_services = std::move(session_services).with_guild(guild);
  guild_slot.set(guild);
  return guild;
}

} // namespace kestrum
