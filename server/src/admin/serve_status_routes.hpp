#pragma once

// The serve-level status routes. GET /api/v1/status/open-nap-listeners: the state of
// every OpenNap listening endpoint of the running service (admin_api's
// ListenerStatusDocument). GET /api/v1/status/unregistered-audit-wallop: whether refused
// unregistered logins are recorded and noticed (admin_api's ReadinessDocument: ready, or
// the id of the start's readiness stage that failed, "log_root" without an operation log).
//
// "endpoints" lists the configured endpoints the running listener follows, in their
// configured order (not the IPv6 twins and trap ports served beside them), each with the
// state of the listener entry that serves it: a bound one reports its accept loop's
// status ("listening", "retrying", "error" with "OPENNAP_ACCEPT_FAILED", "stopped"); one
// the start could not bind is "error" with its stored identifier (OPENNAP_BIND_FAILED).
// A configured endpoint without an entry is left out. A listener change that could not
// bind is undone in the listener (its settings stay saved), so the list is the one the
// listener had before it. dataPlaneState counts the entries, twins and trap ports among
// them: "online" when all of them are listening (also with none), "stopped" when none
// is, "degraded" otherwise; desiredRevision is the settings revision the listeners
// follow. Without the OpenNap service the route answers 500 naming it.

#include <cstdint>
#include <optional>
#include <span>

#include "admin/admin_router.hpp"
#include "documents/admin_api/status_documents.hpp"
#include "intake/open_nap_listener.hpp"
#include "login/refusals/unregistered_login_wallop.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

[[nodiscard]] admin_api::ListenerStatusDocument
listener_status_document(std::uint64_t desired_revision, std::span<const ListenerEndpoint> configured,
                         std::span<const ServedListener> served);

[[nodiscard]] admin_api::ReadinessDocument
audit_wallop_readiness_document(std::optional<UnregisteredNoticeStage> failed_stage);

[[nodiscard]] AdminRouter serve_status_routes();

} // namespace kestrum
