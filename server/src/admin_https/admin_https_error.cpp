#include "admin_https/admin_https_error.hpp"

namespace kestrum {

std::string_view error_text(AdminHttpsError error) noexcept {
  switch (error) {
  case AdminHttpsError::Storage:
    return "Storage";
  case AdminHttpsError::NotLinked:
    return "NotLinked";
  case AdminHttpsError::Disabled:
    return "Disabled";
  case AdminHttpsError::Busy:
    return "Busy";
  case AdminHttpsError::TooSoon:
    return "TooSoon";
  }
  return "AdminHttpsError(?)";
}

std::string_view error_debug(AdminHttpsError error) noexcept {
  return error_text(error);
}

} // namespace kestrum
