/*
 * Answers two status requests about the running OpenNap service: the state of its listening
 * endpoints and whether the notice for unregistered logins is ready. Each handler first makes sure
 * the service exists, gathers live values from it and passes them to a document builder. The
 * builders take plain values and touch no service, so they can be called without a request or a
 * running listener.
 */
#include "admin/serve_status_routes.hpp"

#include <algorithm>

#include "core/asio_ip_address.hpp"
#include "intake/open_nap_listener_service.hpp"
#include "json/json_codec.hpp"
#include "service/open_nap_service.hpp"
#include "settings/open_nap_settings_control.hpp"

namespace kestrum {
namespace {

using admin_api::DataPlaneState;
using admin_api::ListenerEndpointState;

// Reported for an endpoint that was bound but whose accept loop ended in error; a failed bind
// carries a different identifier.
constexpr std::string_view kAcceptFailed = "OPENNAP_ACCEPT_FAILED";

// Turns one served entry into its reported form. error_id is set only together with the Error
// state, on either of the two paths that lead there.
admin_api::ListenerEndpointStatus endpoint_status(const ServedListener& listener) {
  admin_api::ListenerEndpointStatus status;
  status.address = listener.endpoint.address().to_string();
  status.port = listener.endpoint.port();
  // A null status means there is no accept loop to ask, because the endpoint was not bound. The
  // stored failure identifier is used when there is one, otherwise the general
  // kListenerBindFailed.
  if (!listener.status) {
    status.state = ListenerEndpointState::Error;
    status.error_id = listener.bind_failure.empty() ? std::string(kListenerBindFailed)
                                                    : listener.bind_failure;
    return status;
  }
  switch (listener.status->load()) {
  case ListenerStatus::Listening:
    status.state = ListenerEndpointState::Listening;
    break;
  case ListenerStatus::Retrying:
    status.state = ListenerEndpointState::Retrying;
    break;
  case ListenerStatus::Error:
    status.state = ListenerEndpointState::Error;
    status.error_id = std::string(kAcceptFailed);
    break;
  case ListenerStatus::Stopped:
    status.state = ListenerEndpointState::Stopped;
    break;
  }
  return status;
}

// The request is taken by value so that it lives in the coroutine frame and is still there after
// the co_await below.
boost::asio::awaitable<AdminResponse> listener_status_answer(AdminRequest request) {
  if (!request.services || !request.services->open_nap) {
    co_return AdminResponse::missing_service("OpenNapService");
  }
  const OpenNapService& service = *request.services->open_nap;
  // Without a settings control the document reports revision 0.
  const std::uint64_t revision =
      service.settings_control() ? service.settings_control()->revision_mark() : 0;
  // The endpoints the running listener follows, not the saved ones: a change it could
  // not bind is saved but undone there.
  ListenerView view;
  // Without listeners the view stays empty, which gives an empty endpoint list and the Online
  // state.
  if (service.listeners()) {
    view = co_await service.listeners()->view();
  }
  co_return AdminResponse::json(
      200, json_to_text(listener_status_document(revision, view.configured, view.entries)));
}

boost::asio::awaitable<AdminResponse> audit_wallop_readiness_route(AdminRequest request) {
  if (!request.services || !request.services->open_nap) {
    co_return AdminResponse::missing_service("OpenNapService");
  }
  const auto& notice = request.services->open_nap->unregistered_notice();
  // A notice that was set up has no failed stage; otherwise its error is the stage that failed.
  const std::optional<UnregisteredNoticeStage> failed =
      notice ? std::nullopt : std::optional(notice.error());
  co_return AdminResponse::json(200, json_to_text(audit_wallop_readiness_document(failed)));
}

} // namespace

admin_api::ReadinessDocument
audit_wallop_readiness_document(std::optional<UnregisteredNoticeStage> failed_stage) {
  admin_api::ReadinessDocument document;
  document.ready = !failed_stage;
  if (failed_stage) {
    document.error_id = std::string(unregistered_notice_stage_id(*failed_stage));
  }
  return document;
}

admin_api::ListenerStatusDocument
listener_status_document(std::uint64_t desired_revision, std::span<const ListenerEndpoint> configured,
                         std::span<const ServedListener> served) {
  admin_api::ListenerStatusDocument document;
  document.desired_revision = desired_revision;
  std::size_t listening = 0;
  // Counts over all served entries, including those that match no configured endpoint and so are
  // not listed.
  for (const ServedListener& listener : served) {
    if (endpoint_status(listener).state == ListenerEndpointState::Listening) {
      ++listening;
    }
  }
  for (const ListenerEndpoint& endpoint : configured) {
    // Port and address must both match. The served address is converted first, since the two sides
    // hold different address types.
    const auto entry = std::ranges::find_if(served, [&](const ServedListener& listener) {
      return listener.endpoint.port() == endpoint.port &&
             ip_address_of(listener.endpoint.address()) == endpoint.address;
    });
    if (entry != served.end()) {
      document.endpoints.push_back(endpoint_status(*entry));
    }
  }
  // This test has to come before the one for zero: with no entries both counts are 0, and the
  // answer is Online rather than Stopped. With three entries of which two listen, neither test
  // holds and the state is Degraded.
  if (listening == served.size()) {
    document.data_plane_state = DataPlaneState::Online;
  } else if (listening == 0) {
    document.data_plane_state = DataPlaneState::Stopped;
  } else {
    document.data_plane_state = DataPlaneState::Degraded;
  }
  return document;
}

AdminRouter serve_status_routes() {
  AdminRouter router;
  router.route("GET", "/api/v1/status/open-nap-listeners", listener_status_answer);
  router.route("GET", "/api/v1/status/unregistered-audit-wallop", audit_wallop_readiness_route);
  return router;
}

} // namespace kestrum
