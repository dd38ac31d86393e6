#pragma once

// What every dynamic DNS administration handler shares: the administrator check, the
// link handle, one link operation on the blocking-work pool, and the two answers most
// routes end with.
//
// Handler steps, in order, the first that answers ending the request:
//   1. no administrator on the request: 401, empty body (before any body is read);
//   2. no link (or, for the host routes, settings control) among the services: 500
//      "Missing request extension: <type> ...";
//   3. the request document (the server's body or query refusal);
//   4. the operation, through run_link_blocking: its value or its SkerrowError; an
//      operation that throws, or that the pool cannot run, is Storage;
//   5. the answer: the route's document, status_response, or the host answer.
//
// Error bodies are generic JSON maps, so their keys come in byte order:
//   Invalid 422 invalid_input       NotLinked 409 not_linked
//   BadCredentials 422 bad_credentials
//   Rejected 422 rejected +code     RateLimited 429 rate_limited +retryAfter
//   Unavailable 503 skerrow_unavailable +code +retryAfter
//   Unreachable 502 skerrow_unreachable   Unexpected 502 skerrow_unexpected
//   Storage 503 skerrow_link_unavailable
// retryAfter is a number or null.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "admin/admin_router.hpp"
#include "async/blocking_pool.hpp"
#include "async/blocking_step.hpp"
#include "dyndns/provider_error.hpp"
#include "dyndns/skerrow_link.hpp"

namespace kestrum {

// The type names the missing-handle refusals give.
inline constexpr std::string_view kSkerrowLinkExtension = "kestrum_server::skerrow_link::SkerrowLink";
inline constexpr std::string_view kSettingsControlExtension =
    "kestrum_server::open_nap_settings::OpenNapSettingsControl";

// The current time as the link operations take it: whole seconds since 1970, 0 before
// then, saturating at the largest signed 64-bit number.
using SkerrowClock = std::int64_t (*)();
[[nodiscard]] std::int64_t skerrow_now_seconds();

struct SkerrowRouteState {
  BlockingPool* pool = nullptr;
  SkerrowClock clock = &skerrow_now_seconds;
};

[[nodiscard]] AdminResponse skerrow_error_response(const SkerrowError& error);

// The link among the request's services, or the missing-handle refusal.
[[nodiscard]] std::expected<std::shared_ptr<SkerrowLink>, AdminResponse>
skerrow_link_of(const AdminRequest& request);

// Runs `operation` (returning std::expected<T, SkerrowError>) on the pool; a lost step
// is Storage. `operation` is taken by value: it runs after the caller's expression.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_link_blocking(BlockingPool& pool,
                                                                   F operation) {
  using Result = std::invoke_result_t<F&>;
  // Named first: g++ 12 copies a coroutine argument inside a co_await bytewise.
  auto step = run_blocking_step(pool, std::move(operation));
  std::optional<Result> result = co_await std::move(step);
  if (!result) {
    co_return Result(std::unexpected(skerrow_error(SkerrowError::Kind::Storage)));
  }
  co_return std::move(*result);
}

// 200 with a fresh status document in its own key order, or the snapshot's error.
[[nodiscard]] boost::asio::awaitable<AdminResponse>
skerrow_status_response(BlockingPool& pool, std::shared_ptr<SkerrowLink> link);

} // namespace kestrum
