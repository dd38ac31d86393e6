/*
 * Splits the payload at spaces in one pass and copies each distinct valid key into an owned
 * string, so the result does not depend on the payload's lifetime.
 */
#include "protocol/extension/xkp_settings_keys.hpp"

#include <algorithm>

namespace kestrum::protocol {

namespace {

bool is_settings_key_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

} // namespace

std::optional<std::vector<std::string>> parse_xkp_settings_keys(std::string_view payload) {
  if (payload.empty()) {
    return std::nullopt;
  }
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (start <= payload.size()) {
    const std::size_t space = payload.find(' ', start);
    const std::size_t end = space == std::string_view::npos ? payload.size() : space;
    const std::string_view field = payload.substr(start, end - start);
    // all_of is true for an empty range, so empty fields need their own test; "a  b a" gives a, b.
    if (!field.empty() && std::ranges::all_of(field, is_settings_key_byte) &&
        std::ranges::find(keys, field) == keys.end()) {
      keys.emplace_back(field);
    }
    if (space == std::string_view::npos) {
      break;
    }
    start = space + 1;
  }
  return keys;
}

} // namespace kestrum::protocol
