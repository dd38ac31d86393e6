#pragma once

// The words the administration HTTPS certificate service records: the provider's state
// of a host ("status" of a stored remote state) and the outcome of a check or request
// ("code" of a stored result). Stored texts, so they never change.

#include <string_view>

namespace kestrum {

// Provider state words of StoredRemote(State)::status.
inline constexpr std::string_view kAdminHttpsRemoteNotRequested = "not_requested";
inline constexpr std::string_view kAdminHttpsRemotePending = "pending";
inline constexpr std::string_view kAdminHttpsRemoteIssued = "issued";
inline constexpr std::string_view kAdminHttpsRemoteFailed = "failed";

// Result words of StoredResult::code.
inline constexpr std::string_view kAdminHttpsResultReceived = "received";
inline constexpr std::string_view kAdminHttpsResultCurrent = "current";
inline constexpr std::string_view kAdminHttpsResultApplied = "applied";
inline constexpr std::string_view kAdminHttpsResultNotRequested = "not_requested";
inline constexpr std::string_view kAdminHttpsResultApplyLimited = "apply_limited";
inline constexpr std::string_view kAdminHttpsResultPending = "pending";
inline constexpr std::string_view kAdminHttpsResultFailed = "failed";
inline constexpr std::string_view kAdminHttpsResultSuspended = "suspended";
inline constexpr std::string_view kAdminHttpsResultNotLinked = "not_linked";
inline constexpr std::string_view kAdminHttpsResultInvalidCertificate = "invalid_certificate";
inline constexpr std::string_view kAdminHttpsResultStorageFailed = "storage_failed";
inline constexpr std::string_view kAdminHttpsResultBadCredentials = "skerrow_bad_credentials";
inline constexpr std::string_view kAdminHttpsResultRejected = "skerrow_rejected";
inline constexpr std::string_view kAdminHttpsResultRateLimited = "skerrow_rate_limited";
inline constexpr std::string_view kAdminHttpsResultUnavailable = "skerrow_unavailable";
inline constexpr std::string_view kAdminHttpsResultUnreachable = "skerrow_unreachable";

} // namespace kestrum
