#include "protocol/hash_find_request.hpp"

#include <fmt/format.h>

namespace kestrum::protocol {
namespace {

std::optional<std::uint8_t> hash_find_nibble(char c) noexcept {
  if (c >= '0' && c <= '9') {
    return static_cast<std::uint8_t>(c - '0');
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<std::uint8_t>(c - 'a' + 10);
  }
  if (c >= 'A' && c <= 'F') {
    return static_cast<std::uint8_t>(c - 'A' + 10);
  }
  return std::nullopt;
}

} // namespace

std::optional<HashFindRoot> parse_hash_find_request(std::string_view payload) noexcept {
  constexpr std::string_view kPrefix = "find ";
  if (payload.size() != kPrefix.size() + 64 || !payload.starts_with(kPrefix)) {
    return std::nullopt;
  }
  const std::string_view hex = payload.substr(kPrefix.size());
  HashFindRoot root{};
  for (std::size_t i = 0; i < root.size(); ++i) {
    const auto high = hash_find_nibble(hex[2 * i]);
    const auto low = hash_find_nibble(hex[2 * i + 1]);
    if (!high || !low) {
      return std::nullopt;
    }
    root[i] = static_cast<std::uint8_t>((*high << 4) | *low);
  }
  return root;
}

std::string format_hash_find_end_line(const HashFindRoot& root, std::uint64_t count) {
  std::string line = "end ";
  for (const std::uint8_t byte : root) {
    line += fmt::format("{:02x}", byte);
  }
  line += fmt::format(" {}", count);
  return line;
}

} // namespace kestrum::protocol
