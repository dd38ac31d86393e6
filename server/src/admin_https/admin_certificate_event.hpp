#pragma once

// The record of one certificate check of the administration HTTPS service: its results
// go into the stored state (the overall result and each host's), one
// "KESTRUM_ADMIN_HTTPS host=<host> result=<name>" line per host (one with an empty host
// for a check without hosts) and, when asked, one "system.admin_certificate" operation
// event per host whose result is worth an event:
//
//   code  name                       event
//   0     received                   info
//   1     current                    -
//   2     applied                    info
//   3     not_requested              -
//   4     apply_limited              info
//   5     pending                    -
//   6     failed                     -
//   7     suspended                  -
//   8     not_linked                 -
//   9     invalid_certificate        error
//   10    storage_failed             error
//   11    skerrow_bad_credentials    error
//   12    skerrow_rejected           error
//   13    skerrow_rate_limited       error
//   14    skerrow_unavailable        -
//   15    skerrow_unreachable        error
//
// The names are the stored result words (admin_https_words.hpp).

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin_https/admin_https_error.hpp"
#include "admin_https/admin_https_provider_replies.hpp"
#include "observability/operation_log.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

enum class AdminCertificateResult : std::uint8_t {
  Received,
  Current,
  Applied,
  NotRequested,
  ApplyLimited,
  Pending,
  Failed,
  Suspended,
  NotLinked,
  InvalidCertificate,
  StorageFailed,
  BadCredentials,
  Rejected,
  RateLimited,
  Unavailable,
  Unreachable,
};

[[nodiscard]] std::string_view
admin_certificate_result_name(AdminCertificateResult result) noexcept;

// The result a failed provider answer records: bad credentials, suspended (403),
// rejected, rate limited, unavailable, or unreachable for an unexpected answer.
[[nodiscard]] AdminCertificateResult admin_certificate_result_of(const ProviderFailure& failure) noexcept;

struct AdminCertificateHostResult {
  std::string host;
  AdminCertificateResult result = AdminCertificateResult::Current;
};

// What the certificate service lends the record: the database of the stored state, the
// lock it holds over that state from every load to its store, and its operation log
// (none: no events).
struct AdminCertificateRecordContext {
  const Database& database;
  std::mutex& state_lock;
  const std::optional<OperationLog>& operation_log;
};

// Stores the results of a check made at `checked_at` (Unix seconds) under the state
// lock, then writes the lines and, with `record_events`, the events. A state that
// cannot be loaded or stored returns Storage, and nothing is written or recorded. A
// failed record writes "KESTRUM_OPERATION_LOG_DEGRADED event=system.admin_certificate".
// Blocking: run it on the blocking-work pool.
[[nodiscard]] std::expected<void, AdminHttpsError>
record_admin_certificate_event(const AdminCertificateRecordContext& context,
                               AdminCertificateResult overall,
                               const std::vector<AdminCertificateHostResult>& hosts,
                               std::int64_t checked_at, bool record_events);

} // namespace kestrum
