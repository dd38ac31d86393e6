#include "admin/network/linked_server_change_routes.hpp"

#include <limits>
#include <utility>

#include "async/blocking_step.hpp"
#include "documents/admin_api/link_documents.hpp"
#include "documents/admin_api/request_body.hpp"
#include "json/json_codec.hpp"
#include "json/json_text_writer.hpp"
#include "links/store/linked_server_repository.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using admin_api::ConnectLinkedServerRequest;
using admin_api::CreateLinkedServerRequest;
using admin_api::DeleteLinkedServerRequest;
using admin_api::LinkedServerChangeResponse;
using admin_api::UpdateLinkedServerRequest;
using LinkedServerStateRef = std::shared_ptr<const LinkedServerRouteState>;

AdminResponse links_unavailable() {
  return AdminResponse::error(503, "linked_servers_unavailable");
}

AdminResponse invalid_linked_server() {
  return AdminResponse::error(400, "invalid_linked_server");
}

// The 404 of an update that names no entry. The host name and port select the entry and
// are never changed by an update, so a port (or host name) changed on the page names no
// entry: the answer says which it looked for and how such a change is made.
AdminResponse update_target_not_found(std::string_view hostname, std::uint16_t port) {
  std::string body = R"({"error":"linked_server_not_found","hostname":)";
  append_json_string(body, hostname);
  body += R"(,"port":)" + std::to_string(port) + R"(,"detail":)";
  append_json_string(body, "no linked server is registered under this host name and port; an "
                           "update never changes them: to give a server another port or host "
                           "name, delete its entry and add it anew");
  body += '}';
  return AdminResponse::json(404, std::move(body));
}

std::optional<std::int64_t> stored_reconnect_seconds(std::uint64_t seconds) {
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(seconds);
}

std::optional<std::string> optional_secret(const std::optional<admin_api::SecretText>& secret) {
  if (!secret) {
    return std::nullopt;
  }
  return secret->reveal();
}

asio::awaitable<AdminResponse> answer_change(const LinkedServerRouteState& state,
                                             std::optional<std::expected<void, LinkedServerStoreError>> written,
                                             unsigned status, LinkedServerChangeResponse response) {
  if (!written) {
    co_return links_unavailable();
  }
  if (!*written) {
    co_return linked_server_error_response(written->error());
  }
  const bool applied = state.applier ? co_await state.applier() : false;
  response.restart_required = !applied;
  co_return AdminResponse::json(status, json_to_text(response));
}

asio::awaitable<AdminResponse> create_linked_server(LinkedServerStateRef state, AdminRequest request) {
  auto body = admin_api::read_request_body<CreateLinkedServerRequest>(request.request_body());
  if (!body) {
    co_return AdminResponse::error(400, "invalid_request");
  }
  const std::optional<std::int64_t> reconnect = stored_reconnect_seconds(body->reconnect_seconds);
  if (!reconnect) {
    co_return invalid_linked_server();
  }
  LinkedServerDefinition definition;
  definition.hostname = body->hostname;
  definition.port = body->port;
  definition.enabled = body->enabled;
  definition.password = body->password.reveal();
  definition.remote_password =
      body->remote_password ? body->remote_password->reveal() : body->password.reveal();
  definition.options.auth_mode = body->authentication;
  definition.lan_override_ip = body->lan_override_ip;
  definition.options.compression_mode = body->compression_mode;
  definition.options.auto_reconnect = body->auto_reconnect;
  definition.options.reconnect_seconds = *reconnect;
  definition.options.redirect_target = body->redirect_target;
  definition.comment = body->comment;
  definition.tls_fingerprint = body->tls_fingerprint;
  definition.network_build_19 = true;
  // Named: g++ 12 mishandles a capturing lambda temporary inside a co_await expression.
  auto create = [repository = state->repository, definition] {
    return repository->create_server(definition);
  };
  auto written = co_await run_blocking_step_if(state->pool, std::move(create),
                                              state->repository != nullptr);
  LinkedServerChangeResponse answer{body->hostname, body->port, body->enabled, true, false};
  co_return co_await answer_change(*state, std::move(written), 201, std::move(answer));
}

asio::awaitable<AdminResponse> update_linked_server(LinkedServerStateRef state, AdminRequest request) {
  auto body = admin_api::read_request_body<UpdateLinkedServerRequest>(request.request_body());
  if (!body) {
    co_return AdminResponse::error(400, "invalid_request");
  }
  const std::optional<std::int64_t> reconnect = stored_reconnect_seconds(body->reconnect_seconds);
  if (!reconnect) {
    co_return invalid_linked_server();
  }
  LinkedServerUpdate update;
  update.hostname = body->hostname;
  update.port = body->port;
  update.enabled = body->enabled;
  update.password = optional_secret(body->password);
  update.remote_password = optional_secret(body->remote_password);
  update.auth_mode = body->authentication;
  update.lan_override_ip = body->lan_override_ip;
  update.compression_mode = body->compression_mode;
  update.auto_reconnect = body->auto_reconnect;
  update.reconnect_seconds = *reconnect;
  update.redirect_target = body->redirect_target;
  update.comment = body->comment;
  update.tls_fingerprint = body->tls_fingerprint;
  auto change = [repository = state->repository, update] { return repository->update_server(update); };
  auto written = co_await run_blocking_step_if(state->pool, std::move(change),
                                              state->repository != nullptr);
  if (written && !*written && written->error().kind == LinkedServerStoreError::Kind::NotFound) {
    co_return update_target_not_found(body->hostname, body->port);
  }
  LinkedServerChangeResponse answer{body->hostname, body->port, body->enabled, true, false};
  co_return co_await answer_change(*state, std::move(written), 200, std::move(answer));
}

asio::awaitable<AdminResponse> delete_linked_server(LinkedServerStateRef state, AdminRequest request) {
  auto body = admin_api::read_request_body<DeleteLinkedServerRequest>(request.request_body());
  if (!body) {
    co_return AdminResponse::error(400, "invalid_request");
  }
  auto remove = [repository = state->repository, host = body->hostname, port = body->port] {
    return repository->delete_server(host, port);
  };
  auto written = co_await run_blocking_step_if(state->pool, std::move(remove),
                                              state->repository != nullptr);
  LinkedServerChangeResponse answer{body->hostname, body->port, std::nullopt, false, false};
  co_return co_await answer_change(*state, std::move(written), 200, std::move(answer));
}

asio::awaitable<AdminResponse> connect_linked_server(LinkedServerStateRef state, AdminRequest request) {
  auto body = admin_api::read_request_body<ConnectLinkedServerRequest>(request.request_body());
  if (!body) {
    co_return AdminResponse::error(400, "invalid_request");
  }
  if (!state->connector) {
    co_return links_unavailable();
  }
  switch (co_await state->connector(body->hostname, body->port)) {
  case ConnectOutcome::Started:
    co_return AdminResponse::empty(204);
  case ConnectOutcome::AlreadyLinked:
    co_return AdminResponse::error(409, "linked_server_already_linked");
  case ConnectOutcome::NotConfigured:
    co_return AdminResponse::error(404, "linked_server_not_found");
  case ConnectOutcome::Unavailable:
    break;
  }
  co_return links_unavailable();
}

} // namespace

AdminResponse linked_server_error_response(const LinkedServerStoreError& error) {
  using Kind = LinkedServerStoreError::Kind;
  switch (error.kind) {
  case Kind::InvalidInput:
    return invalid_linked_server();
  case Kind::NotFound:
    return AdminResponse::error(404, "linked_server_not_found");
  case Kind::AlreadyExists:
    return AdminResponse::error(409, "linked_server_exists");
  case Kind::RegisteredAsGuild:
    return AdminResponse::error(409, "registered_as_guild");
  case Kind::Storage:
  case Kind::InvalidStored:
    break;
  }
  return links_unavailable();
}

AdminRouter linked_server_change_router(LinkedServerRouteState state) {
  return admin_routes_over(
      std::move(state), {
                            {"POST", "/api/v1/admin/linked-servers", create_linked_server},
                            {"PUT", "/api/v1/admin/linked-servers", update_linked_server},
                            {"DELETE", "/api/v1/admin/linked-servers", delete_linked_server},
                            {"POST", "/api/v1/admin/linked-servers/connect", connect_linked_server},
                        });
}

} // namespace kestrum
