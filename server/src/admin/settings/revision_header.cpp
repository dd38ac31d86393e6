#include "admin/settings/revision_header.hpp"

#include <limits>

#include "documents/admin_api/request_body.hpp"

namespace kestrum {

std::optional<std::uint64_t> parse_revision_header(std::optional<std::string_view> value) {
  if (!value) {
    return std::nullopt;
  }
  if (!admin_api::is_visible_header_text(*value)) {
    return std::nullopt;
  }
  std::string_view text = *value;
  while (!text.empty() && text.front() == '"') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == '"') {
    text.remove_suffix(1);
  }
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t revision = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (revision > (kMax - digit) / 10) {
      return std::nullopt;
    }
    revision = revision * 10 + digit;
  }
  return revision;
}

} // namespace kestrum
