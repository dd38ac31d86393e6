/*
 * Turns the result of a finished guild peer write into the HTTP answer, bringing the running guild
 * up to date on the way. The outcome is unwrapped in two layers, first whether the blocking task
 * ran and then whether the store accepted the change, and the reload is reached only past both.
 */
#include "admin/management/guild_peer_answers.hpp"

#include <string>
#include <utility>

#include "guild/guild_peers_load.hpp"
#include "guild/guild_service.hpp"

namespace kestrum {

AdminResponse guild_peer_error_response(const GuildPeerStoreError& error) {
  using Kind = GuildPeerStoreError::Kind;
  switch (error.kind) {
  case Kind::InvalidSettings:
    return AdminResponse::error(400, "invalid_guild_peer");
  case Kind::AlreadyExists:
    return AdminResponse::error(409, "guild_peer_exists");
  case Kind::RegisteredAsLink:
    return AdminResponse::error(409, "registered_as_link");
  case Kind::NotFound:
    return AdminResponse::error(404, "guild_peer_not_found");
  // Both kinds leave the switch for the shared 503, as does a value outside the enum.
  case Kind::Storage:
  case Kind::InvalidStoredPeer:
    break;
  }
  return AdminResponse::error(503, "guild_peers_unavailable");
}

boost::asio::awaitable<AdminResponse> finish_guild_peer_change(GuildPeerChangeOutcome result,
                                                               GuildRuntimeHandle runtime,
                                                               unsigned success_status) {
  if (!result) {
    co_return AdminResponse::error(503, "guild_peers_unavailable");
  }
  if (!*result) {
    co_return guild_peer_error_response(result->error());
  }
  // Stays true without a runtime, since nothing then picks up the stored change; only a successful
  // reload clears it.
  bool restart_required = true;
  if (runtime) {
    const auto reloaded = co_await reload_guild_peers(std::move(runtime));
    restart_required = !reloaded.has_value();
  }
  co_return AdminResponse::json(success_status, std::string(R"({"restartRequired":)") +
                                                    (restart_required ? "true" : "false") + "}");
}

} // namespace kestrum
