#pragma once

// The points charge of an accepted search or browse.
//
// charge_search_points answers whether the request is refused for too few points, and the
// points one channel message earns (for the refusal text 267):
//   - no point store, unreadable settings ("KESTRUM_POINTS_DEGRADED error_id=settings-read")
//     or points off: not refused, credit 0;
//   - a session that is gone or has no registered account: not refused;
//   - an unreadable balance ("KESTRUM_POINTS_DEGRADED error_id=search-balance-read"): not
//     refused;
//   - a balance at or below minus `negativeLimit`, whatever the user's level: refused, and
//     nothing is charged;
//   - otherwise the search cost is taken from the balance (a failure writes
//     "KESTRUM_POINTS_DEGRADED error_id=search-apply" and the request still runs); the
//     floor clamps the charge, it does not refuse it.
// The store is asked on the login authority's database jobs (inline without an
// authority). Runs on the caller's task; holds no lock across a wait.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "registry/session_handle.hpp"

namespace kestrum {

struct SessionRuntime;

struct SearchCharge {
  bool refused = false;
  std::int64_t credit = 0;

  friend bool operator==(const SearchCharge&, const SearchCharge&) = default;
};

[[nodiscard]] boost::asio::awaitable<SearchCharge>
charge_search_points(const SessionRuntime& runtime, SessionHandle session);

// Protocol text 267 in the runtime's language, with the credit of one channel message.
[[nodiscard]] std::string render_point_refusal(const SessionRuntime& runtime, std::int64_t credit);

} // namespace kestrum
