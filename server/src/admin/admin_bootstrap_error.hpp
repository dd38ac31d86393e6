#pragma once

// AdminBootstrapError: why the administration bootstrap could not establish the
// server's identity (its host name and time zone). The serve body prints the failure as
// "failed to initialize administration bootstrap: {error_text}" on standard error and
// shuts the started services down.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum {

enum class AdminBootstrapError : std::uint8_t {
  TimezoneUnavailable, // "server timezone is unavailable"
  TimezoneInvalid,     // "server timezone identifier is invalid"
  HostnameUnavailable, // "server hostname is unavailable"
};

[[nodiscard]] std::string_view error_text(AdminBootstrapError error) noexcept;
// The variant name, e.g. "TimezoneInvalid".
[[nodiscard]] std::string_view error_debug(AdminBootstrapError error) noexcept;

// The line the serve body writes when the bootstrap fails (without the line end).
[[nodiscard]] std::string admin_bootstrap_failure_line(AdminBootstrapError error);

} // namespace kestrum
