#pragma once

// Bringing the peer table into line with the guild peer store.
//
// reload_guild_peers reads every stored peer (on the blocking pool) and, in one step
// under the table's lock:
//   - removes the entries whose row is gone: a live session is asked to close with
//     NotRegistered "peer-removed", the connector is woken (and ends), the key wiped;
//   - updates the others: a live session of a peer that went from enabled to disabled is
//     asked to close with PeerDisabled "peer-disabled", else one whose port, dial
//     address or key changed with Restart "peer-changed"; the dial state (failure count,
//     dialled-before, last error) is reset when the connection settings or
//     auto-reconnect changed, the peer was re-enabled, or a restart was asked; the
//     configuration is replaced and the connector woken;
//   - adds entries for new rows, each with a fresh wake-up.
// Then it rebuilds the reserved server names and starts one connector per new entry
// (disabled ones too: the connector decides). A failed read changes nothing and is
// returned ("guild peer storage failed" for a failed blocking task as well).
//
// run_guild_peers_load is the start-up task. Given the link side (a server with classic
// links), it first starts the guild's cluster tasks over it (start_guild_cluster_tasks,
// guild_link_relay_task.hpp) and awaits one refresh of the cluster view, so that no peer
// is dialled before the cluster rules know the link cluster; without one the view stays
// empty and the guild eligible. Then one reload; a failure writes
//   KESTRUM_GUILD_DEGRADED error_id=peers-load error=<the error's text>
// and is not retried (the table stays as it was until the next successful reload).
// However it ends, it marks the guild's peers loaded (GuildService::mark_peers_loaded),
// which releases the hellos the acceptor held meanwhile.

#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/wake_bell.hpp"
#include "guild/guild_peer_settings.hpp"

namespace kestrum {

class GuildLinkRelayTarget;
class GuildService;

// The classic links as the guild's cluster tasks reach them: the target (held weakly) and
// the bell the links ring on every change of the cluster (null: no refresh task, the
// view is read once).
struct GuildClusterLink {
  std::weak_ptr<GuildLinkRelayTarget> target;
  std::shared_ptr<WakeBell> trigger;
};

[[nodiscard]] boost::asio::awaitable<std::expected<void, GuildPeerStoreError>>
reload_guild_peers(std::shared_ptr<GuildService> guild);

[[nodiscard]] boost::asio::awaitable<void>
run_guild_peers_load(std::shared_ptr<GuildService> guild, std::optional<GuildClusterLink> cluster);

} // namespace kestrum
