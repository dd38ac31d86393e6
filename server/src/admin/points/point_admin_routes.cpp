#include "admin/points/point_admin_routes.hpp"

#include <limits>
#include <string>
#include <utility>

#include "admin/settings/settings_revision.hpp"
#include "async/blocking_step.hpp"
#include "core/text_trim.hpp"
#include "core/uuid.hpp"
#include "documents/admin_api/point_documents.hpp"
#include "documents/admin_api/settings_documents.hpp"
#include "json/json_codec.hpp"
#include "persistence/activity/audit_events.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kPointSettingsPath = "/api/v1/admin/settings/points";
constexpr std::string_view kUserPointsPath = "/api/v1/admin/users/{id}/points";
constexpr std::string_view kAdjustmentsPath = "/api/v1/admin/users/{id}/points/adjustments";
constexpr std::size_t kLongestAdjustmentReason = 1024;
// How many of an account's adjustments its points answer shows with their reasons.
constexpr std::int64_t kRecentAdjustments = 10;

using SharedPointsState = std::shared_ptr<const PointsAdminState>;
using PointKind = PointError::Kind;

PointError busy_points() { return PointError::of(PointKind::DatabaseBusy); }

// Runs one store operation under a permit taken without waiting; a busy pool of
// permits, and a job that was lost, are DatabaseBusy.
template <class Operation>
asio::awaitable<std::invoke_result_t<Operation&, const DatabasePointStore&>>
run_point_operation(SharedPointsState state, Operation operation) {
  using Result = std::invoke_result_t<Operation&, const DatabasePointStore&>;
  std::optional<SemaphorePermit> permit = state->permits->try_acquire();
  if (!permit) {
    co_return Result(std::unexpected(busy_points()));
  }
  auto job = [store = state->store, operation = std::move(operation),
              permit = std::move(*permit)]() mutable {
    Result result = operation(*store);
    permit.release();
    return result;
  };
  std::optional<Result> ran = co_await run_blocking_step(*state->pool, std::move(job));
  if (!ran) {
    co_return Result(std::unexpected(busy_points()));
  }
  co_return std::move(*ran);
}

std::string_view capture(const AdminRequest& request, std::string_view name) {
  const auto found = request.captures.find(name);
  return found == request.captures.end() ? std::string_view() : std::string_view(found->second);
}

std::optional<std::string> parse_admin_user_id(std::string_view text) {
  auto id = parse_uuid(text);
  if (!id) {
    return std::nullopt;
  }
  return std::string(id->bytes.begin(), id->bytes.end());
}

AdminResponse settings_answer(const StoredPointSettings& stored) {
  const auto revision = static_cast<std::uint64_t>(stored.revision);
  return revisioned_json_response(revision,
                                  admin_api::settings_document_text(revision, stored.settings));
}

// The audit of an adjustment. The target is the user's name when it can be read (no
// permit is taken for that read), else the {id} text as sent.
asio::awaitable<void> audit_point_adjustment(SharedPointsState state, std::string actor,
                                             std::string id_text,
                                             std::optional<std::string> user_name,
                                             AuditOutcome outcome) {
  if (!state->operation_log) {
    co_return;
  }
  std::string target = std::move(id_text);
  if (user_name) {
    target = std::move(*user_name);
  } else if (std::optional<std::string> id = parse_admin_user_id(target)) {
    auto read = [store = state->store, id = std::move(*id)] { return store->read_user_name(id); };
    auto name = co_await run_blocking_step(*state->pool, std::move(read));
    if (name && *name && **name) {
      target = std::move(***name);
    }
  }
  (void)state->operation_log->record_audit(actor, AuditAction::PointsBalanceAdjust, target, outcome,
                                           std::nullopt);
}

asio::awaitable<AdminResponse> get_point_settings(SharedPointsState state, AdminRequest request) {
  if (!authenticated_admin_from_request(request)) {
    co_return admin_missing_administrator();
  }
  auto load = [](const DatabasePointStore& store) { return store.load_stored_settings(); };
  auto loaded = co_await run_point_operation(state, std::move(load));
  if (!loaded) {
    co_return point_error_response(loaded.error());
  }
  if (!*loaded) {
    // No usable document: there is no revision to show or to write against.
    co_return AdminResponse::error(503, "points_unavailable");
  }
  co_return settings_answer(**loaded);
}

asio::awaitable<AdminResponse> put_point_settings(SharedPointsState state, AdminRequest request) {
  auto front = admin_document<PointSettings>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  PointSettings& body = front->document;
  const std::optional<std::uint64_t> expected = read_if_match_header(request);
  if (!expected) {
    co_return if_match_required_response();
  }
  // A revision the store cannot hold is stale whatever is stored.
  const std::int64_t revision = *expected > static_cast<std::uint64_t>(
                                                std::numeric_limits<std::int64_t>::max())
                                    ? -1
                                    : static_cast<std::int64_t>(*expected);
  auto save = [revision, settings = std::move(body)](const DatabasePointStore& store) {
    return store.save_point_settings(revision, settings);
  };
  auto saved = co_await run_point_operation(state, std::move(save));
  if (!saved) {
    co_return point_error_response(saved.error());
  }
  co_return settings_answer(*saved);
}

asio::awaitable<AdminResponse> get_user_points(SharedPointsState state, AdminRequest request) {
  if (!authenticated_admin_from_request(request)) {
    co_return admin_missing_administrator();
  }
  const std::string id_text(capture(request, "id"));
  std::optional<std::string> id = parse_admin_user_id(id_text);
  if (!id) {
    co_return AdminResponse::error(400, "invalid_user_id");
  }
  auto read = [id = std::move(*id)](const DatabasePointStore& store) {
    return store.read_point_balance_with_adjustments(id, kRecentAdjustments);
  };
  auto found = co_await run_point_operation(state, std::move(read));
  if (!found) {
    co_return point_error_response(found.error());
  }
  if (!*found) {
    co_return AdminResponse::error(404, "point_account_not_found");
  }
  const admin_api::PointBalanceDocument document{id_text, (*found)->balance.balance,
                                                 std::move((*found)->balance.updated_at),
                                                 std::move((*found)->adjustments)};
  co_return AdminResponse::json(200, json_to_text(document));
}

asio::awaitable<AdminResponse> post_point_adjustment(SharedPointsState state,
                                                     AdminRequest request) {
  auto front = admin_document<admin_api::AdjustmentRequest>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  const admin_api::AdjustmentRequest& body = front->document;
  const std::string actor(front->admin.actor());
  const std::string id_text(capture(request, "id"));
  std::optional<std::string> id = parse_admin_user_id(id_text);
  if (!id) {
    co_await audit_point_adjustment(state, actor, id_text, std::nullopt, AuditOutcome::Rejected);
    co_return AdminResponse::error(400, "invalid_user_id");
  }
  const std::string_view reason = trim_white_space(body.reason);
  if (body.delta == 0 || reason.size() > kLongestAdjustmentReason) {
    co_await audit_point_adjustment(state, actor, id_text, std::nullopt, AuditOutcome::Rejected);
    co_return AdminResponse::error(400, "invalid_adjustment");
  }
  auto adjust = [id = std::move(*id), delta = body.delta, actor,
                 reason = std::string(reason)](const DatabasePointStore& store) {
    return store.adjust_point_balance(id, delta, actor, reason);
  };
  auto adjusted = co_await run_point_operation(state, std::move(adjust));
  if (!adjusted) {
    const PointKind kind = adjusted.error().kind;
    const AuditOutcome outcome = kind == PointKind::Persistence || kind == PointKind::Storage
                                     ? AuditOutcome::Failure
                                     : AuditOutcome::Rejected;
    co_await audit_point_adjustment(state, actor, id_text, std::nullopt, outcome);
    co_return point_error_response(adjusted.error());
  }
  if (adjusted->unchanged) {
    co_await audit_point_adjustment(state, actor, id_text, adjusted->user_name,
                                    AuditOutcome::Rejected);
    co_return AdminResponse::error(400, "invalid_adjustment");
  }
  co_await audit_point_adjustment(state, actor, id_text, adjusted->user_name,
                                  AuditOutcome::Applied);
  co_return AdminResponse::json(
      200, json_to_text(admin_api::PointAdjustmentResultDocument{
               admin_api::PointAdjustmentOutcome::Applied, adjusted->balance}));
}

} // namespace

AdminResponse point_error_response(const PointError& error) {
  switch (error.kind) {
  case PointKind::InvalidSettings:
    return AdminResponse::error(400, "invalid_settings");
  case PointKind::RevisionConflict:
    return AdminResponse::error(412, "revision_conflict");
  case PointKind::AccountNotFound:
    return AdminResponse::error(404, "point_account_not_found");
  case PointKind::AccountInactive:
    return AdminResponse::error(409, "point_account_inactive");
  case PointKind::NegativeBalance:
  case PointKind::InsufficientBalance:
    return AdminResponse::error(422, "insufficient_points");
  case PointKind::NegativeAmount:
    return AdminResponse::error(400, "invalid_point_amount");
  case PointKind::ArithmeticOverflow:
    return AdminResponse::error(422, "point_overflow");
  case PointKind::Persistence:
  case PointKind::Storage:
  case PointKind::DatabaseBusy:
  case PointKind::InvalidStoredBalance:
  case PointKind::OwnerUnavailable:
    break;
  }
  return AdminResponse::error(503, "points_unavailable");
}

AdminRouter point_admin_routes(PointsAdminState state) {
  if (!state.permits) {
    state.permits = AsyncSemaphore::create(kPointAdminPermits).value();
  }
  return admin_routes_over(std::move(state), {
                                                 {"GET", kPointSettingsPath, get_point_settings},
                                                 {"PUT", kPointSettingsPath, put_point_settings},
                                                 {"GET", kUserPointsPath, get_user_points},
                                                 {"POST", kAdjustmentsPath, post_point_adjustment},
                                             });
}

} // namespace kestrum
