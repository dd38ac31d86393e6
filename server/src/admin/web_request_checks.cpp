#include "admin/web_request_checks.hpp"

#include <algorithm>

#include "encoding/ascii_case.hpp"

namespace kestrum {

bool path_has_dot_segment(std::string_view path) noexcept {
  std::size_t slash = path.find('/');
  while (slash != std::string_view::npos) {
    const std::size_t start = slash + 1;
    slash = path.find('/', start);
    const std::string_view segment = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "." || segment == "..") {
      return true;
    }
  }
  return false;
}

bool allowed_host_matches(std::span<const std::string> allowed, std::string_view host) noexcept {
  return std::any_of(allowed.begin(), allowed.end(), [host](const std::string& name) {
    return !name.empty() && encoding::ascii_iequals(name, host);
  });
}

} // namespace kestrum
