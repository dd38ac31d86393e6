#include "persistence/names/login_names.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>

#include <arpa/inet.h>

#include "encoding/ascii_case.hpp"
#include "encoding/cp932.hpp"

namespace kestrum {
namespace {

constinit std::atomic<bool> two_byte_usernames_allowed{false};

bool is_ascii_name_byte(unsigned char c) {
  return encoding::is_ascii_alnum(static_cast<char>(c)) ||
         std::string_view("$-@[]^_{}").find(static_cast<char>(c)) != std::string_view::npos;
}

bool contains_rtf_header(std::string_view name) {
  return encoding::ascii_lowercase(name).find("{\\rtf") != std::string::npos;
}

bool has_control_character(std::string_view name) {
  // Multi-byte UTF-8 sequences hold no byte below 0x80, so a byte test finds exactly
  // the characters below U+0022 and U+007F.
  return std::ranges::any_of(name, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x22 || byte == 0x7F;
  });
}

// Which address family `text` parses as, if any: 4, 6 or 0.
int address_family(std::string_view text) {
  if (text.empty() || text.size() > 64) {
    return 0;
  }
  const std::string terminated(text);
  unsigned char buffer[16];
  if (inet_pton(AF_INET, terminated.c_str(), buffer) == 1) {
    return 4;
  }
  if (inet_pton(AF_INET6, terminated.c_str(), buffer) == 1) {
    return 6;
  }
  return 0;
}

bool is_prefix_length(std::string_view text, int family) {
  if (text.empty() || text.size() > 3 ||
      !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int value = 0;
  for (const char c : text) {
    value = value * 10 + (c - '0');
  }
  return value <= (family == 4 ? 32 : 128);
}

bool looks_like_address(std::string_view name) {
  const bool wildcard_shape =
      name.find('.') != std::string_view::npos && std::ranges::all_of(name, [](char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '*' || c == '?';
      });
  if (wildcard_shape || address_family(name) != 0) {
    return true;
  }
  const std::size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) {
    return false;
  }
  const int family = address_family(name.substr(0, slash));
  return family != 0 && is_prefix_length(name.substr(slash + 1), family);
}

} // namespace

bool allow_two_byte_username() noexcept {
  return two_byte_usernames_allowed.load(std::memory_order_relaxed);
}

void set_allow_two_byte_username(bool allowed) noexcept {
  two_byte_usernames_allowed.store(allowed, std::memory_order_relaxed);
}

std::expected<void, AccountStoreError> validate_user_name(std::string_view name,
                                                          bool two_byte_mode) {
  const auto refused =
      std::unexpected(AccountStoreError::of(AccountStoreError::Kind::InvalidAccountInput));
  if (name.empty() || name.size() > kMaxUserNameBytes) {
    return refused;
  }
  if (!two_byte_mode) {
    const bool plain = std::ranges::all_of(
        name, [](char c) { return is_ascii_name_byte(static_cast<unsigned char>(c)); });
    if (!plain) {
      return refused;
    }
    return {};
  }
  if (name.find("\xE3\x80\x80") != std::string_view::npos || contains_rtf_header(name) ||
      has_control_character(name) || looks_like_address(name)) {
    return refused;
  }
  // Also refuses text that is not UTF-8: it has no CP932 form.
  if (!encoding::encode_cp932(name)) {
    return refused;
  }
  return {};
}

} // namespace kestrum
