#include "admin/network/guild_peer_routes.hpp"

#include <utility>

#include "async/blocking_step.hpp"
#include "core/text_trim.hpp"
#include "documents/admin_api/link_documents.hpp"
#include "documents/admin_api/request_body.hpp"
#include "encoding/hex_digits.hpp"
#include "guild/guild_peer_store.hpp"
#include "guild/guild_service.hpp"
#include "json/json_codec.hpp"
#include "json/json_text_writer.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using admin_api::GuildPeerRequest;
using admin_api::HostnameRequest;
using GuildPeerStateRef = std::shared_ptr<const GuildPeerRouteState>;

AdminResponse guild_peers_unavailable() {
  return AdminResponse::error(503, "guild_peers_unavailable");
}

AdminResponse guild_cluster_unavailable() {
  return AdminResponse::error(409, "guild_cluster_unavailable");
}

// None to proceed, else the refusal of the cluster rules.
std::optional<AdminResponse> check_guild_cluster(const GuildRuntimeHandle& guild, std::string_view host) {
  if (!guild) {
    return std::nullopt;
  }
  if (guild->cluster_ineligible()) {
    return guild_cluster_unavailable();
  }
  if (const auto conflict = guild->same_cluster_conflict(host)) {
    std::string out = R"({"error":"guild_peer_same_cluster","peer":)";
    append_json_string_or_null(out, conflict->peer);
    out += '}';
    return AdminResponse::json(409, std::move(out));
  }
  return std::nullopt;
}

GuildPeerSettings guild_peer_settings_of(const GuildPeerRequest& body, std::optional<SecretBytes> key) {
  GuildPeerSettings settings;
  settings.hostname = body.hostname;
  settings.port = body.port;
  settings.connect_host = body.connect_host;
  settings.enabled = body.enabled;
  settings.key = std::move(key);
  settings.auto_reconnect = body.auto_reconnect;
  settings.comment = body.comment;
  return settings;
}

asio::awaitable<AdminResponse> list_guild_peers_route(GuildPeerStateRef state,
                                                      AdminRequest /*request*/) {
  using Listed = std::expected<std::vector<GuildPeerSummary>, GuildPeerStoreError>;
  // Named: g++ 12 mishandles a capturing lambda temporary inside a co_await expression.
  auto list = [db = state->database] { return list_guild_peers(db); };
  std::optional<Listed> listed = co_await run_blocking_step_if(state->pool, std::move(list));
  if (!listed) {
    co_return guild_peers_unavailable();
  }
  if (!*listed) {
    co_return guild_peer_error_response(listed->error());
  }
  const GuildRuntimeHandle& guild = state->guild;
  std::string out = R"({"availability":{"ineligibleServers":[)";
  if (guild) {
    bool first = true;
    for (const std::string& server : guild->cluster_availability()) {
      if (!first) {
        out += ',';
      }
      first = false;
      append_json_string(out, server);
    }
  }
  out += R"(]},"rows":[)";
  bool first = true;
  for (GuildPeerSummary& peer : **listed) {
    admin_api::GuildPeerEntryDocument row;
    row.auto_reconnect = peer.auto_reconnect;
    row.comment = std::move(peer.comment);
    row.connect_host = std::move(peer.connect_host);
    row.enabled = peer.enabled;
    row.has_key = true; // a stored peer always has its key
    row.port = peer.port;
    row.remote_abbreviation = std::move(peer.remote_abbreviation);
    if (guild) {
      row.status = guild->peer_status(peer.hostname);
    }
    row.hostname = std::move(peer.hostname);
    if (!first) {
      out += ',';
    }
    first = false;
    out += json_to_text(row);
  }
  out += R"(],"running":)";
  out += guild ? "true}" : "false}";
  co_return AdminResponse::json(200, std::move(out));
}

// POST (Create) adds a peer and needs its key; PUT changes one and keeps the stored key
// when the request gives none.
template <bool Create>
asio::awaitable<AdminResponse> change_guild_peer(GuildPeerStateRef state, AdminRequest request) {
  auto body = admin_api::read_request_body<GuildPeerRequest>(request.request_body());
  if (!body) {
    co_return AdminResponse::error(400, "invalid_request");
  }
  if (std::optional<AdminResponse> refused = check_guild_cluster(state->guild, body->hostname)) {
    co_return std::move(*refused);
  }
  std::optional<SecretBytes> key;
  const bool key_given = body->key && !trim_white_space(body->key->reveal()).empty();
  if (key_given) {
    key = parse_guild_key_hex(body->key->reveal());
    if (!key) {
      co_return AdminResponse::error(400, "invalid_guild_peer");
    }
  } else if (Create) {
    co_return AdminResponse::error(400, "invalid_guild_peer");
  }
  auto settings = std::make_shared<GuildPeerSettings>(guild_peer_settings_of(*body, std::move(key)));
  auto write = [db = state->database, settings]() -> std::expected<void, GuildPeerStoreError> {
    return Create ? insert_guild_peer(db, *settings) : update_guild_peer(db, *settings);
  };
  GuildPeerChangeOutcome written = co_await run_blocking_step_if(state->pool, std::move(write));
  co_return co_await finish_guild_peer_change(std::move(written), state->guild, Create ? 201 : 200);
}

asio::awaitable<AdminResponse> delete_guild_peer_route(GuildPeerStateRef state, AdminRequest request) {
  auto body = admin_api::read_request_body<HostnameRequest>(request.request_body());
  if (!body) {
    co_return AdminResponse::error(400, "invalid_request");
  }
  auto remove = [db = state->database, host = body->hostname]() -> std::expected<void, GuildPeerStoreError> {
    return delete_guild_peer(db, host);
  };
  GuildPeerChangeOutcome written = co_await run_blocking_step_if(state->pool, std::move(remove));
  co_return co_await finish_guild_peer_change(std::move(written), state->guild, 200);
}

asio::awaitable<AdminResponse> connect_guild_peer(GuildPeerStateRef state, AdminRequest request) {
  auto body = admin_api::read_request_body<HostnameRequest>(request.request_body());
  if (!body) {
    co_return AdminResponse::error(400, "invalid_request");
  }
  if (!state->guild) {
    co_return guild_peers_unavailable();
  }
  if (state->guild->cluster_ineligible()) {
    co_return guild_cluster_unavailable();
  }
  if (!state->guild->request_connect(body->hostname)) {
    co_return AdminResponse::error(404, "guild_peer_not_found");
  }
  co_return AdminResponse::empty(204);
}

} // namespace

std::optional<SecretBytes> parse_guild_key_hex(std::string_view text) {
  const std::string_view digits = trim_white_space(text);
  if (digits.size() < 32 || digits.size() % 2 != 0) {
    return std::nullopt;
  }
  SecretBytes key(digits.size() / 2);
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = encoding::hex_digit_value(digits[2 * i]);
    const int low = encoding::hex_digit_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    key.data()[i] = static_cast<char>(high * 16 + low);
  }
  return key;
}

AdminRouter guild_peers_router(GuildPeerRouteState state) {
  return admin_routes_over(std::move(state),
                           {
                               {"GET", "/api/v1/admin/guild-peers", list_guild_peers_route},
                               {"DELETE", "/api/v1/admin/guild-peers", delete_guild_peer_route},
                               {"POST", "/api/v1/admin/guild-peers/connect", connect_guild_peer},
                               {"POST", "/api/v1/admin/guild-peers", change_guild_peer<true>},
                               {"PUT", "/api/v1/admin/guild-peers", change_guild_peer<false>},
                           });
}

} // namespace kestrum
