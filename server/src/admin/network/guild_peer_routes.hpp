#pragma once

// The administration of the guild peers, behind the administration authentication:
//
//   GET    /api/v1/admin/guild-peers          {"availability":{"ineligibleServers":[..]},
//                                              "rows":[peer..],"running":bool}; every
//                                              stored peer in host name order with
//                                              hasKey and its live status (null
//                                              without a running guild)
//   POST   /api/v1/admin/guild-peers          GuildPeerRequest: 201 {"restartRequired":b}
//   PUT    /api/v1/admin/guild-peers          GuildPeerRequest: 200 {"restartRequired":b}
//   DELETE /api/v1/admin/guild-peers          {hostname}: 200 {"restartRequired":b}
//   POST   /api/v1/admin/guild-peers/connect  {hostname}: 204
//
// A change is stored first and then reloaded into the running guild at once
// (admin/management/guild_peer_answers.hpp); restartRequired tells that no guild runs
// or the reload failed. Keys are hexadecimal text (parse_guild_key_hex), sealed by the
// store and never answered, logged or audited. With a running guild, create and update
// first pass the cluster checks: a link cluster with a server that cannot join answers
// 409 guild_cluster_unavailable, a host of this server's own link cluster or one a
// connected peer stands for 409 {"error":"guild_peer_same_cluster","peer":host|null}.
// Delete makes no cluster check. Connect needs a running guild (503
// guild_peers_unavailable) whose cluster is eligible (409) and that holds the peer (404
// guild_peer_not_found); it does not wait for the dial.
//
// Other errors: any refusal of the body 400 invalid_request; a missing or malformed key
// on create, a malformed one on update, 400 invalid_guild_peer; the store's answers of
// guild_peer_error_response.

#include <cstdint>
#include <optional>
#include <string_view>

#include "admin/admin_router.hpp"
#include "admin/management/guild_peer_answers.hpp"
#include "async/blocking_pool.hpp"
#include "persistence/database/database.hpp"
#include "persistence/passwords/secret_bytes.hpp"

namespace kestrum {

// The key bytes of hexadecimal `text`: white space trimmed at both ends, an even count
// of at least 32 digits (either case), each pair one byte; none otherwise. The store
// bounds the byte count (16 to 1024).
[[nodiscard]] std::optional<SecretBytes> parse_guild_key_hex(std::string_view text);

struct GuildPeerRouteState {
  Database database;
  BlockingPool* pool = nullptr;
  GuildRuntimeHandle guild; // null: no guild runs
};

[[nodiscard]] AdminRouter guild_peers_router(GuildPeerRouteState state);

} // namespace kestrum
