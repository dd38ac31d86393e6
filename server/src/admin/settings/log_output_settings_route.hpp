#pragma once

// GET and PUT /api/v1/settings/log-output: which operation categories the log views
// show, the hidden notice modes, and diagnostic capture for 1, 6 or 24 hours.
//
// Both answer the view with ETag "<revision>":
//   {"revision","loginLogout","searchRequests","browse","fileTransfers",
//    "hiddenNoticeModes","availableNoticeModes","diagnosticLogExpiresAt",
//    "diagnosticLogActiveSpan" (the span while capture runs, else null),
//    "availableDiagnosticLogSpans"}
// PUT takes the stored document, or the view itself (its other keys without effect;
// the body reader refuses a wrong one first) and If-Match
// (428 "if_match_required"); a notice mode that is none of the eighteen is 400
// "unknown_notice_mode"; diagnosticLogSpan "1h", "6h", "24h" starts capture from now,
// "off" stops it, absent or null keeps it (read from the store), any other text is 400
// "unknown_diagnostic_log_span"; another revision is 412 "revision_conflict"; a store
// failure 503 "log_output_unavailable". A saved change moves the process's capture
// deadline at once. Stored under the updater "admin-api"; nothing is audited. The store
// work runs on the blocking-work pool.

#include <cstdint>
#include <functional>

#include "admin/admin_router.hpp"
#include "async/blocking_pool.hpp"
#include "observability/log_settings.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

struct LogOutputSettingsRouteState {
  Database db;
  BlockingPool* pool = nullptr;
  // Whole Unix seconds, 0 before 1970; empty: the system clock.
  std::function<std::uint64_t()> clock;
};

// The 200 view of `settings` with its ETag, capture judged at `now_unix`.
[[nodiscard]] AdminResponse log_output_settings_response(const LogOutputSettings& settings,
                                                         std::uint64_t now_unix);

[[nodiscard]] AdminRouter log_output_settings_routes(LogOutputSettingsRouteState state);

} // namespace kestrum
