#pragma once

// The points economy for administrators, behind the authentication middleware:
//
//   GET  /api/v1/admin/settings/points        200 {"revision", then the settings keys},
//                                             ETag "<revision>"
//   PUT  /api/v1/admin/settings/points        If-Match and a PointSettings body -> 200
//                                             as GET with the new revision
//   GET  /api/v1/admin/users/{id}/points      200 {"userId" (the path text as sent),
//                                             "balance", "updatedAtUtc",
//                                             "recentAdjustments": the ten newest
//                                             administrators' adjustments, newest first,
//                                             each {"occurredAtUtc", "actor", "delta",
//                                             "balance", "reason"} from its audit row}
//   POST /api/v1/admin/users/{id}/points/adjustments
//                                             {"delta","reason"} -> 200
//                                             {"outcome":"applied","balance"}
// {id} is a UUID in any form parse_uuid reads. If-Match is read as the settings routes
// read it (settings_revision.hpp); a revision beyond the stored range is a conflict.
//
// Refusals ({"error":code} unless said otherwise):
//   401 (empty)                 no administrator
//   415 / 400 / 422 (plain)     the body reader (request_body.hpp)
//   428 "if_match_required"     a PUT without a usable If-Match
//   400 "invalid_user_id"       {id} is not a UUID
//   400 "invalid_adjustment"    delta 0, or a reason over 1024 bytes once trimmed
//   404 "point_account_not_found", 400 "invalid_settings", 412 "revision_conflict",
//   409 "point_account_inactive", 422 "insufficient_points" / "point_overflow",
//   400 "invalid_point_amount", 503 "points_unavailable": the store's errors
//   (point_error_response); 503 also when the settings could not be read.
//
// At most four store operations of these routes run at once; a fifth request is
// answered 503 "points_unavailable" at once instead of waiting. Store work runs on the
// blocking-work pool. Every adjustment after the body check is audited in the
// operation log as "points.balance.adjust" (nothing without a log): applied with the
// user's name; rejected (failure for an unreachable store) with the user's name when
// it can be read, else the {id} text as sent. The store writes its own audit row of an
// applied adjustment.

#include <memory>
#include <optional>

#include "admin/admin_router.hpp"
#include "async/async_semaphore.hpp"
#include "async/blocking_pool.hpp"
#include "observability/operation_log.hpp"
#include "persistence/points/point_error.hpp"
#include "points/point_store.hpp"

namespace kestrum {

inline constexpr std::uint64_t kPointAdminPermits = 4;

struct PointsAdminState {
  std::optional<OperationLog> operation_log;
  std::shared_ptr<const DatabasePointStore> store;
  BlockingPool* pool = nullptr;
  // Shared by the four routes; kPointAdminPermits units when built by point_admin_routes.
  std::optional<AsyncSemaphore> permits;
};

// The status and code of a store error.
[[nodiscard]] AdminResponse point_error_response(const PointError& error);

// The router; `state.permits` is made here when it is none.
[[nodiscard]] AdminRouter point_admin_routes(PointsAdminState state);

} // namespace kestrum
