/*
 * Builds the guild service from the settings, the link handles and the moved-in peer inputs, then
 * publishes it by two routes: a handle in the session services and an entry in the caller's slot.
 * The lookup passed to wire_guild_relay is tested once there and then kept for later notices.
 * spawn_guild_peers_load comes after the wiring and needs its non-null result, since it
 * dereferences the service at once.
 */
#include "service/guild_relay_wiring.hpp"

#include <utility>


#include "async/task_handle.hpp"
#include "core/diagnostic_line.hpp"
#include "documents/force_enter_settings.hpp"
#include "guild/guild_peers_load.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

namespace asio = boost::asio;

RelayTextLookup protocol_relay_text_lookup(ProtocolLanguage language) {
  // The language is captured by value, so the function can outlive this call, and each text is
  // copied into a string of its own.
  return [language](ProtocolTextKey key) -> std::optional<std::string> {
    return std::string(lookup_protocol_text(key, language).text());
  };
}

std::shared_ptr<GuildService>
wire_guild_relay(const OpenNapRuntimeSettings& settings, const LinkSinkHandles& link_handles,
                 SessionServices& session_services, SetOnceWeak<GuildService>& guild_slot,
                 const RelayTextLookup& texts, GuildPeerInputs peers) {
  // Tested before anything is published, so on a null return session_services and the slot are as
  // the caller left them.
  if (!texts(ProtocolTextKey::PRIVATE_MESSAGE_OFFLINE_PREFIX)) {
    DiagnosticLine("KESTRUM_GUILD_DEGRADED").field("error_id", "relay-messages").emit();
    return nullptr;
  }

  GuildServiceParts parts;
  // Looked up at each notice, not copied now: a language file installed after the wiring
  // (at start, or by a saved settings page) is what the users read.
  parts.user_offline_texts = [texts]() -> std::pair<std::string, std::string> {
    // A text that goes missing after the check above reads as empty, so a notice is still built.
    return {texts(ProtocolTextKey::PRIVATE_MESSAGE_OFFLINE_PREFIX).value_or(std::string()),
            texts(ProtocolTextKey::PRIVATE_MESSAGE_OFFLINE_SUFFIX).value_or(std::string())};
  };
  parts.max_payload = settings.max_payload;
  parts.language = protocol_language(settings.protocol_locale);
  parts.identity = guild_identity(settings.server_fqdn, settings.display_name);
  // The registry of the session services is the fallback when the link handles carry none. It must
  // be read before session_services is moved from below.
  parts.sessions = link_handles.sessions ? link_handles.sessions : session_services.registry;
  parts.directory = link_handles.directory;
  parts.database = std::move(peers.database);
  parts.pool = peers.pool;
  parts.operation_log = std::move(peers.operation_log);
  parts.shutdown = std::move(peers.shutdown);
  parts.executor = std::move(peers.executor);
  parts.hotlist = link_handles.hotlist;
  parts.egress = link_handles.egress;
  auto guild = std::make_shared<GuildService>(std::move(parts));

  // The bundle is moved through with_guild and assigned back, so the caller's own object changes.
  // The guild handle is copied, as the slot and the return value still need it.
  session_services = std::move(session_services).with_guild(guild);
  guild_slot.set(guild);
  return guild;
}

void spawn_guild_peers_load(asio::any_io_executor executor, const std::shared_ptr<GuildService>& guild,
                            std::optional<GuildClusterLink> cluster) {
  // Announced here, before the listeners open, so that no hello is judged before it ends.
  guild->expect_peers_load();
  (void)spawn_task(std::move(executor), "guild-peers-load", run_guild_peers_load(guild, std::move(cluster)));
}

} // namespace kestrum
