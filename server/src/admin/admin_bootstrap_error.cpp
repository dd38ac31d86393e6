#include "admin/admin_bootstrap_error.hpp"

namespace kestrum {

std::string_view error_text(AdminBootstrapError error) noexcept {
  switch (error) {
  case AdminBootstrapError::TimezoneUnavailable:
    return "server timezone is unavailable";
  case AdminBootstrapError::TimezoneInvalid:
    return "server timezone identifier is invalid";
  case AdminBootstrapError::HostnameUnavailable:
    return "server hostname is unavailable";
  }
  return "unknown administration bootstrap error";
}

std::string_view error_debug(AdminBootstrapError error) noexcept {
  switch (error) {
  case AdminBootstrapError::TimezoneUnavailable:
    return "TimezoneUnavailable";
  case AdminBootstrapError::TimezoneInvalid:
    return "TimezoneInvalid";
  case AdminBootstrapError::HostnameUnavailable:
    return "HostnameUnavailable";
  }
  return "Unknown";
}

std::string admin_bootstrap_failure_line(AdminBootstrapError error) {
  std::string line = "failed to initialize administration bootstrap: ";
  line += error_text(error);
  return line;
}

} // namespace kestrum
