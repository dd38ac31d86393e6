#pragma once

// The serve-level status routes. GET /api/v1/status/open-nap-listeners: the state of
// every OpenNap listening endpoint of the running service (admin_api's
// ListenerStatusDocument). GET /api/v1/status/unregistered-audit-wallop: whether refused
// unregistered logins are recorded and noticed (admin_api's ReadinessDocument: ready, or
// the id of the start's readiness stage that failed, "log_root" without an operation log).
//
// Each served endpoint, in configured order: a bound one reports its accept loop's
// status ("listening", "retrying", "error" with "OPENNAP_ACCEPT_FAILED", "stopped"); one
// the start could not bind is "error" with its stored identifier. dataPlaneState is
// "online" when every endpoint is listening (also with none), "stopped" when none is,
// "degraded" otherwise; desiredRevision is the settings revision the listeners follow.
// Without the OpenNap service the route answers 500 naming it.

#include <cstdint>
#include <optional>
#include <span>

#include "admin/admin_router.hpp"
#include "documents/admin_api/status_documents.hpp"
#include "intake/open_nap_listener.hpp"
#include "login/unregistered_login_wallop.hpp"

namespace kestrum {

[[nodiscard]] admin_api::ListenerStatusDocument
listener_status_document(std::uint64_t desired_revision, std::span<const ServedListener> listeners);

[[nodiscard]] admin_api::ReadinessDocument
audit_wallop_readiness_document(std::optional<UnregisteredNoticeStage> failed_stage);

[[nodiscard]] AdminRouter serve_status_routes();

} // namespace kestrum
