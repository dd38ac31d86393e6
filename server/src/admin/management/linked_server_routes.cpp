/*
 * Serves the administration request that ends the link to one server. The body is parsed and the
 * administrator established first, then the backend is awaited, the outcome audited, and only then
 * translated to a status code.
 */
#include <string>
#include <utility>

#include "admin/management/management_routes.hpp"

namespace kestrum {
namespace {

boost::asio::awaitable<AdminResponse> serve_disconnect(ManagementState state,
                                                       AdminRequest request) {
  auto front = admin_document<admin_api::DisconnectLinkedServerDocument>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  const admin_api::DisconnectLinkedServerDocument& document = front->document;
  // A copy, because the host is moved into the backend call while the audit below still needs the
  // document's hostname.
  std::string host = document.hostname;
  const ManagementOutcome outcome =
      co_await state.backend->disconnect_linked_server(std::move(host), document.port);
  // Runs before the switch, so refused and failed attempts reach the audit call as well as
  // successful ones.
  audit_management_change(state, front->admin.actor(), AuditAction::AdminLinkDisconnect,
                          document.hostname, outcome);
  switch (outcome) {
  case ManagementOutcome::Done:
    co_return AdminResponse::empty(204);
  case ManagementOutcome::NotFound:
    co_return AdminResponse::error(404, "linked_server_not_found");
  case ManagementOutcome::Conflict:
    co_return AdminResponse::error(409, "linked_server_not_linked");
  default:
    co_return AdminResponse::error(503, "linked_servers_unavailable");
  }
}

} // namespace

AdminRouter linked_server_router(ManagementState state) {
  return admin_routes_over(
      state, {
                 {"POST", "/api/v1/admin/linked-servers/disconnect", serve_disconnect},
             });
}

} // namespace kestrum
