#pragma once

// The administration HTTPS routes; every success answers 200 with the status view
// (admin_https/admin_https_view.hpp), so the page redraws from any of them:
//
//   GET  /api/v1/admin/admin-https          the status
//   PUT  /api/v1/admin/admin-https          {"enabled": bool}: the switch
//   POST /api/v1/admin/admin-https/check    cooldown, a check, the status
//   POST /api/v1/admin/admin-https/apply    cooldown, a certificate request, the status
//
// Refusals: 401 (empty) without an administrator; the body reader's 415 / 400 / 422;
// 409 {"error":"not_linked"}, {"error":"admin_https_disabled"},
// {"error":"admin_https_busy"}; 429 {"error":"admin_https_too_soon","retryAfter":n};
// 503 {"error":"admin_https_unavailable"} for Storage or lost blocking work (also when
// only the status after a successful operation failed). No audit event; the POST
// routes ignore any body. The work runs on the blocking-work pool.

#include <memory>

#include "admin/admin_router.hpp"
#include "async/blocking_pool.hpp"

namespace kestrum {

class AdminHttps;

struct AdminHttpsRouteState {
  std::shared_ptr<AdminHttps> https; // not null
  BlockingPool* pool = nullptr;
};

[[nodiscard]] AdminRouter admin_https_routes(AdminHttpsRouteState state);

} // namespace kestrum
