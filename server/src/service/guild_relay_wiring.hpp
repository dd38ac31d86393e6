#pragma once

// The guild relay wiring: creates, once per service start, the guild service
// (guild_service.hpp) and plugs it into the parts of the server that call the guild,
// before the OpenNap listener accepts its first client, so that no session ever sees a
// half-wired guild.
//
// wire_guild_relay, in this order:
//   1. looks up the "user is not online" text 209 (the words before the nick); without it
//      it prints "KESTRUM_GUILD_DEGRADED error_id=relay-messages" and returns null: the
//      server then runs without a guild for the life of the process;
//   2. creates the guild service with `texts` as the source of the texts 209 and 210 (a
//      missing 210 read as empty), looked up at each notice so that a language file
//      installed later holds, the settings' maximum payload and
//      protocol language, the local identity (the server name and, as short label, the
//      display name when it is a valid server label, else empty), the session
//      registry and user directory of the link handles, and what its peer connections
//      use (GuildPeerInputs);
//   3. hands the service to the session services (a shared handle) and stores a weak
//      reference in the caller's set-once slot (an earlier reference stays). Messages a
//      link carries for a guild-relayed user reach the guild through the session
//      services' GuildLookups (runtime/guild_lookups.hpp).
// It runs on the service start's task before any session exists. The service start then
// gives the listeners the guild's intake for 9000 hellos and, once its last step that can
// fail has passed, starts the peers load (spawn_guild_peers_load), which connects the
// guild to the link cluster, fills the peer table and starts the connectors.
//
// Plugged in later by their owners, which the service start creates after this wiring:
// the channel registry's guild peers and the guild's channel services
// (open_nap_service_start.cpp, with the channel list) and the share notifier's guild
// (service_shares.cpp).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "async/set_once_weak.hpp"
#include "async/watch_value.hpp"
#include "guild/guild_peers_load.hpp"
#include "guild/guild_service.hpp"
#include "links/link_event_sinks.hpp"
#include "links/link_runtime.hpp"
#include "runtime/session_services.hpp"
#include "settings/open_nap_runtime_settings.hpp"
#include "texts/protocol_text_keys.hpp"

namespace kestrum {

// One protocol text in the service's language, or none when it is unavailable.
using RelayTextLookup = std::function<std::optional<std::string>(ProtocolTextKey)>;

// lookup_protocol_text (an installed override first, else the built-in text) in
// `language`.
[[nodiscard]] RelayTextLookup protocol_relay_text_lookup(ProtocolLanguage language);

// What the guild's peer connections use: the main database (the peer store), the
// blocking pool, the operation log (may be null), the service's shutdown signal and the
// executor its connectors run on.
struct GuildPeerInputs {
  std::optional<Database> database;
  BlockingPool* pool = nullptr;
  std::shared_ptr<OperationLog> operation_log;
  std::shared_ptr<WatchValue<bool>> shutdown;
  boost::asio::any_io_executor executor;
};

// See the file comment. `link_handles` is the server-link handle bundle the service
// start built; `guild_slot` is the caller's slot (the service keeps it, and the link
// objects share it). Returns the guild service, or null without text 209.
[[nodiscard]] std::shared_ptr<GuildService>
wire_guild_relay(const OpenNapRuntimeSettings& settings, const LinkSinkHandles& link_handles,
                 SessionServices& session_services, SetOnceWeak<GuildService>& guild_slot,
                 const RelayTextLookup& texts, GuildPeerInputs peers);

// The peers load (guild_peers_load.hpp), started once without waiting for it: over
// `cluster` (a server with classic links) it starts the guild's cluster tasks and reads
// the cluster view once, then fills the guild's peer table from the store and starts one
// connector per peer, each ending with the service's shutdown signal. The guild is told
// of the load before this returns: its acceptor holds an incoming hello until the load
// has ended (GuildService::peers_loaded).
void spawn_guild_peers_load(boost::asio::any_io_executor executor,
                            const std::shared_ptr<GuildService>& guild,
                            std::optional<GuildClusterLink> cluster);

} // namespace kestrum
