#include "admin/admin_https_routes.hpp"

#include <expected>
#include <string>
#include <utility>

#include "admin_https/admin_https_service.hpp"
#include "async/blocking_step.hpp"
#include "core/unix_time.hpp"
#include "documents/admin_api/account_documents.hpp"
#include "json/json_codec.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kAdminHttpsPath = "/api/v1/admin/admin-https";
constexpr std::string_view kAdminHttpsCheckPath = "/api/v1/admin/admin-https/check";
constexpr std::string_view kAdminHttpsApplyPath = "/api/v1/admin/admin-https/apply";

using SharedHttpsState = std::shared_ptr<const AdminHttpsRouteState>;
using ViewOutcome = std::expected<AdminHttpsView, AdminHttpsRefusal>;

AdminResponse https_refusal(const AdminHttpsRefusal& refusal) {
  switch (refusal.error) {
  case AdminHttpsError::NotLinked:
    return AdminResponse::error(409, "not_linked");
  case AdminHttpsError::Disabled:
    return AdminResponse::error(409, "admin_https_disabled");
  case AdminHttpsError::Busy:
    return AdminResponse::error(409, "admin_https_busy");
  case AdminHttpsError::TooSoon:
    return AdminResponse::json(429, R"({"error":"admin_https_too_soon","retryAfter":)" +
                                        std::to_string(refusal.seconds_left) + "}");
  case AdminHttpsError::Storage:
    break;
  }
  return AdminResponse::error(503, "admin_https_unavailable");
}

asio::awaitable<AdminResponse> answer_with(SharedHttpsState state, auto work) {
  std::optional<ViewOutcome> outcome = co_await run_blocking_step(*state->pool, std::move(work));
  if (!outcome) {
    co_return AdminResponse::error(503, "admin_https_unavailable");
  }
  if (!*outcome) {
    co_return https_refusal(outcome->error());
  }
  co_return AdminResponse::json(200, json_to_text(**outcome));
}

ViewOutcome view_or_refusal(std::expected<AdminHttpsView, AdminHttpsError> view) {
  if (!view) {
    return std::unexpected(AdminHttpsRefusal{view.error()});
  }
  return std::move(*view);
}

asio::awaitable<AdminResponse> get_admin_https(SharedHttpsState state, AdminRequest request) {
  if (!authenticated_admin_from_request(request)) {
    co_return admin_missing_administrator();
  }
  auto work = [https = state->https] { return view_or_refusal(https->status_view(unix_time_now_secs())); };
  co_return co_await answer_with(state, std::move(work));
}

asio::awaitable<AdminResponse> put_admin_https(SharedHttpsState state, AdminRequest request) {
  auto front = admin_document<admin_api::EnabledDocument>(request);
  if (!front) {
    co_return std::move(front.error());
  }
  auto work = [https = state->https, enabled = front->document.enabled] {
    return https->set_enabled(enabled, unix_time_now_secs());
  };
  co_return co_await answer_with(state, std::move(work));
}

// A manual check (apply false) or certificate request (apply true).
asio::awaitable<AdminResponse> post_admin_https_refresh(SharedHttpsState state,
                                                        AdminRequest request, bool apply) {
  if (!authenticated_admin_from_request(request)) {
    co_return admin_missing_administrator();
  }
  auto work = [https = state->https, apply]() -> ViewOutcome {
    const std::int64_t now = unix_time_now_secs();
    if (auto accepted = https->begin_manual_request(now); !accepted) {
      return std::unexpected(accepted.error());
    }
    if (auto done = https->refresh(now, apply); !done) {
      return std::unexpected(AdminHttpsRefusal{done.error()});
    }
    https->check_wake().ring();
    return view_or_refusal(https->status_view(unix_time_now_secs()));
  };
  co_return co_await answer_with(state, std::move(work));
}

} // namespace

AdminRouter admin_https_routes(AdminHttpsRouteState state) {
  const auto shared = std::make_shared<const AdminHttpsRouteState>(std::move(state));
  AdminRouter router = admin_routes_over(shared, {
                                                     {"GET", kAdminHttpsPath, get_admin_https},
                                                     {"PUT", kAdminHttpsPath, put_admin_https},
                                                 });
  router.route("POST", kAdminHttpsCheckPath, [shared](AdminRequest request) {
    return post_admin_https_refresh(shared, std::move(request), false);
  });
  router.route("POST", kAdminHttpsApplyPath, [shared](AdminRequest request) {
    return post_admin_https_refresh(shared, std::move(request), true);
  });
  return router;
}

} // namespace kestrum
