#pragma once

// How a guild peer change made through the administration API ends: the store has been
// written (or refused) on the blocking pool, and the running guild service, when there
// is one, follows in the same request.
//
// guild_peer_error_response: the answer to a store error, as {"error": code}:
//   InvalidSettings                       400 "invalid_guild_peer"
//   AlreadyExists                         409 "guild_peer_exists"
//   RegisteredAsLink                      409 "registered_as_link"
//   NotFound                              404 "guild_peer_not_found"
//   Storage, InvalidStoredPeer            503 "guild_peers_unavailable"
// The store error's own text never reaches the client.
//
// finish_guild_peer_change: a blocking task that failed answers 503
// "guild_peers_unavailable", a store error as above; after a successful write the
// running guild reloads its peers (reload_guild_peers), and the answer is
// `success_status` with {"restartRequired": bool}: true when the reload failed (the row
// stays written; the reload's error is neither answered nor logged) or when no guild
// runs (the change takes effect at the next start).

#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "admin/admin_router.hpp"
#include "guild/guild_peer_settings.hpp"

namespace kestrum {

class GuildService;

// The running guild service as the administration sees it; null when none runs.
using GuildRuntimeHandle = std::shared_ptr<GuildService>;

// What the blocking store operation of a change came to; none when the blocking task
// itself failed.
using GuildPeerChangeOutcome = std::optional<std::expected<void, GuildPeerStoreError>>;

[[nodiscard]] AdminResponse guild_peer_error_response(const GuildPeerStoreError& error);

[[nodiscard]] boost::asio::awaitable<AdminResponse>
finish_guild_peer_change(GuildPeerChangeOutcome result, GuildRuntimeHandle runtime,
                         unsigned success_status);

} // namespace kestrum
