#pragma once

// The outcome of one AAAA record deletion at the provider, and of a whole pass; the
// word is what the log lines and the stored "lastDelete" show.
//
//   removed 0 (200 {"removed": true}), not_present 1 (200 {"removed": false}),
//   bad_credentials 2 (401), host_unavailable 3 (403), not_available 4 (404, 405, or a
//   200 that does not read), rate_limited 5 (429), unreachable 6 (no answer),
//   unexpected 7 (any other status)
// The first two are success: the record is gone.

#include <cstdint>
#include <string_view>

namespace kestrum {

enum class AaaaDeleteOutcome : std::uint8_t {
  Removed,
  NotPresent,
  BadCredentials,
  HostUnavailable,
  NotAvailable,
  RateLimited,
  Unreachable,
  Unexpected,
};

[[nodiscard]] std::string_view aaaa_delete_word(AaaaDeleteOutcome outcome) noexcept;

[[nodiscard]] constexpr bool is_aaaa_delete_success(AaaaDeleteOutcome outcome) noexcept {
  return outcome == AaaaDeleteOutcome::Removed || outcome == AaaaDeleteOutcome::NotPresent;
}

} // namespace kestrum
