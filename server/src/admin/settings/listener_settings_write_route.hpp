#pragma once

// PUT /api/v1/admin/settings/listener: the OpenNap listener page. The settings are
// saved first; then the running listener is moved onto the saved endpoints at once
// (OpenNapListenerService::apply with the plan check_trap_ports makes of them).
//
// In this order, the first failing step answering:
//   401, 500, 415/413/400/422, 428    the pipeline's front (settings_write_pipeline.hpp);
//                                     500 also without the running listener
//   503 "listener_settings_unavailable" the settings cannot be loaded
//   400 "invalid_listener_settings"   an address that is no IP literal, port 0, no
//                                     endpoint or one twice (compared as addresses),
//                                     maxSessions outside 1..65535, a zero login
//                                     time-out, maxConnectionsPerIp above 256
//   412 "revision_conflict"           If-Match is not the stored revision
//   503 "listener_settings_unavailable" any other failure of the store
//   409 {"error":"listener_bind_failed","settingsSaved":true}  an endpoint that is not
//                                     best-effort cannot be served: the settings stay
//                                     saved, the listener as it was
//   200                               the page's document as saved
// listenIpv6 absent keeps the stored switch. The load and the store run on the
// blocking-work pool. During the ordered shutdown the write is stored and nothing bound.

#include "admin/admin_router.hpp"
#include "admin/settings/settings_route_support.hpp"

namespace kestrum {

[[nodiscard]] AdminRouter listener_settings_write_route(SettingsRouteState state);

} // namespace kestrum
