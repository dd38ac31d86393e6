#include "admin/skerrow/skerrow_route_support.hpp"

#include <limits>
#include <string>

#include "admin/admin_services.hpp"
#include "json/json_value.hpp"

namespace kestrum {

std::int64_t skerrow_now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (seconds < 0) {
    return 0;
  }
  return static_cast<std::int64_t>(
      std::min<long long>(seconds, std::numeric_limits<std::int64_t>::max()));
}

AdminResponse skerrow_error_response(const SkerrowError& error) {
  using Kind = SkerrowError::Kind;
  unsigned status = 503;
  std::string_view word = "skerrow_link_unavailable";
  switch (error.kind) {
  case Kind::Invalid: status = 422; word = "invalid_input"; break;
  case Kind::NotLinked: status = 409; word = "not_linked"; break;
  case Kind::BadCredentials: status = 422; word = "bad_credentials"; break;
  case Kind::Rejected: status = 422; word = "rejected"; break;
  case Kind::RateLimited: status = 429; word = "rate_limited"; break;
  case Kind::Unavailable: status = 503; word = "skerrow_unavailable"; break;
  case Kind::Unreachable: status = 502; word = "skerrow_unreachable"; break;
  case Kind::Unexpected: status = 502; word = "skerrow_unexpected"; break;
  case Kind::Storage: break;
  }
  JsonValue::Object body;
  body.emplace("error", JsonValue(word));
  if (error.kind == Kind::Rejected || error.kind == Kind::Unavailable) {
    body.emplace("code", JsonValue(error.code));
  }
  if (error.kind == Kind::RateLimited || error.kind == Kind::Unavailable) {
    body.emplace("retryAfter", error.retry_after ? JsonValue(*error.retry_after) : JsonValue());
  }
  return AdminResponse::json(status, JsonValue(std::move(body)).to_json_text());
}

std::expected<std::shared_ptr<SkerrowLink>, AdminResponse>
skerrow_link_of(const AdminRequest& request) {
  if (!request.services || !request.services->skerrow_link) {
    return std::unexpected(AdminResponse::missing_service(kSkerrowLinkExtension));
  }
  return request.services->skerrow_link;
}

boost::asio::awaitable<AdminResponse> skerrow_status_response(BlockingPool& pool,
                                                              std::shared_ptr<SkerrowLink> link) {
  // Named first: g++ 12 copies a coroutine argument inside a co_await bytewise.
  auto status = [link] { return link->status_view(); };
  auto snapshot = run_link_blocking(pool, std::move(status));
  auto view = co_await std::move(snapshot);
  if (!view) {
    co_return skerrow_error_response(view.error());
  }
  co_return AdminResponse::json(200, view->to_json_text());
}

} // namespace kestrum
