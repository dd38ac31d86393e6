#include "admin_https/admin_certificate_event.hpp"

#include <array>

#include "admin_https/admin_https_state.hpp"
#include "admin_https/admin_https_words.hpp"
#include "core/diagnostic_line.hpp"

namespace kestrum {
namespace {

enum class EventLevel : std::uint8_t { None, Info, Error };

struct ResultEntry {
  std::string_view name;
  EventLevel event;
};

constexpr std::array<ResultEntry, 16> kResults{{
    {kAdminHttpsResultReceived, EventLevel::Info},
    {kAdminHttpsResultCurrent, EventLevel::None},
    {kAdminHttpsResultApplied, EventLevel::Info},
    {kAdminHttpsResultNotRequested, EventLevel::None},
    {kAdminHttpsResultApplyLimited, EventLevel::Info},
    {kAdminHttpsResultPending, EventLevel::None},
    {kAdminHttpsResultFailed, EventLevel::None},
    {kAdminHttpsResultSuspended, EventLevel::None},
    {kAdminHttpsResultNotLinked, EventLevel::None},
    {kAdminHttpsResultInvalidCertificate, EventLevel::Error},
    {kAdminHttpsResultStorageFailed, EventLevel::Error},
    {kAdminHttpsResultBadCredentials, EventLevel::Error},
    {kAdminHttpsResultRejected, EventLevel::Error},
    {kAdminHttpsResultRateLimited, EventLevel::Error},
    {kAdminHttpsResultUnavailable, EventLevel::None},
    {kAdminHttpsResultUnreachable, EventLevel::Error},
}};

const ResultEntry& entry_of(AdminCertificateResult result) noexcept {
  return kResults[static_cast<std::size_t>(result)];
}

void write_host_line(std::string_view host, std::string_view result) {
  DiagnosticLine("KESTRUM_ADMIN_HTTPS").field("host", host).field("result", result).emit();
}

} // namespace

std::string_view admin_certificate_result_name(AdminCertificateResult result) noexcept {
  return entry_of(result).name;
}

AdminCertificateResult admin_certificate_result_of(const ProviderFailure& failure) noexcept {
  using Result = AdminCertificateResult;
  switch (failure.kind) {
  case ProviderFailure::Kind::BadCredentials:
    return Result::BadCredentials;
  case ProviderFailure::Kind::Forbidden:
    return Result::Suspended;
  case ProviderFailure::Kind::Rejected:
    return Result::Rejected;
  case ProviderFailure::Kind::RateLimited:
    return Result::RateLimited;
  case ProviderFailure::Kind::Unavailable:
    return Result::Unavailable;
  case ProviderFailure::Kind::Unexpected:
    return Result::Unreachable;
  }
  return Result::Unreachable;
}

std::expected<void, AdminHttpsError>
record_admin_certificate_event(const AdminCertificateRecordContext& context,
                               AdminCertificateResult overall,
                               const std::vector<AdminCertificateHostResult>& hosts,
                               std::int64_t checked_at, bool record_events) {
  {
    const std::lock_guard lock(context.state_lock);
    auto state = load_admin_https_state(context.database);
    if (!state) {
      return std::unexpected(state.error());
    }
    state->last_result = admin_https::StoredResult{std::string(admin_certificate_result_name(overall)), checked_at};
    state->last_check_at = checked_at;
    for (const AdminCertificateHostResult& host : hosts) {
      find_or_insert_admin_https_host(*state, host.host).last_result =
          admin_https::StoredResult{std::string(admin_certificate_result_name(host.result)), checked_at};
    }
    if (auto stored = store_admin_https_state(context.database, *state); !stored) {
      return stored;
    }
  }
  if (hosts.empty()) {
    write_host_line("", admin_certificate_result_name(overall));
    return {};
  }
  for (const AdminCertificateHostResult& host : hosts) {
    const ResultEntry& entry = entry_of(host.result);
    write_host_line(host.host, entry.name);
    if (!record_events || entry.event == EventLevel::None || !context.operation_log) {
      continue;
    }
    if (!context.operation_log->record(SystemAdminCertificate{std::string(entry.name), host.host,
                                                              entry.event == EventLevel::Error})) {
      DiagnosticLine("KESTRUM_OPERATION_LOG_DEGRADED")
          .field("event", "system.admin_certificate")
          .emit();
    }
  }
  return {};
}

} // namespace kestrum
