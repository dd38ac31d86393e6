#include "channels/records/channel_names.hpp"

#include <algorithm>
#include <iterator>

#include "encoding/ascii_case.hpp"
#include "encoding/cp932.hpp"
#include "persistence/names/list_filters.hpp"

namespace kestrum {
namespace {

using StoreKind = ChannelStoreError::Kind;

[[nodiscard]] constexpr bool below_exclamation(char c) noexcept {
  return static_cast<unsigned char>(c) < 0x21;
}

[[nodiscard]] constexpr bool may_open_channel_name(char c) noexcept {
  return c == '#' || encoding::is_ascii_alnum(c);
}

[[nodiscard]] constexpr bool opens_two_byte_cp932(unsigned char c) noexcept {
  return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

// The length of the longest beginning of `bytes` that ends on a CP932 character
// boundary and holds at most `limit` bytes.
[[nodiscard]] std::size_t cp932_prefix_within(std::string_view bytes, std::size_t limit) noexcept {
  std::size_t end = 0;
  while (end < bytes.size()) {
    const std::size_t width = opens_two_byte_cp932(static_cast<unsigned char>(bytes[end])) ? 2 : 1;
    if (end + width > limit) {
      break;
    }
    end += width;
  }
  return end;
}

} // namespace

std::expected<std::string, ChannelStoreError>
normalize_registered_channel_name(std::string_view name) {
  auto encoded = encoding::encode_cp932(name);
  if (!encoded) {
    return channel_store_failure(StoreKind::InvalidChannel);
  }
  std::string_view trimmed = *encoded;
  while (!trimmed.empty() && below_exclamation(trimmed.front())) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && below_exclamation(trimmed.back())) {
    trimmed.remove_suffix(1);
  }
  if (trimmed.empty() || trimmed.size() > kMaxChannelNameBytes) {
    return channel_store_failure(StoreKind::InvalidChannel);
  }
  // CP932 trail bytes are 0x40 and above, so removing quote, space and control bytes
  // never splits a two-byte character. Quotes go before the "#" rule looks at the first
  // byte, so a quoted "#lobby" stays "#lobby" and a name of quotes alone is refused.
  std::string bytes;
  bytes.reserve(trimmed.size() + 1);
  std::copy_if(trimmed.begin(), trimmed.end(), std::back_inserter(bytes),
               [](char c) { return c != '"'; });
  if (bytes.empty()) {
    return channel_store_failure(StoreKind::InvalidChannel);
  }
  if (!may_open_channel_name(bytes.front())) {
    bytes.insert(bytes.begin(), '#');
  }
  std::erase_if(bytes, below_exclamation);
  if (bytes.size() > kMaxChannelNameBytes) {
    bytes.resize(cp932_prefix_within(bytes, kMaxChannelNameBytes));
  }
  if (bytes.find('#', 1) != std::string::npos) {
    return channel_store_failure(StoreKind::InvalidChannel);
  }
  auto decoded = encoding::decode_cp932(bytes);
  if (!decoded) {
    return channel_store_failure(StoreKind::InvalidChannel);
  }
  return std::move(*decoded);
}

std::expected<std::string, ChannelStoreError> validate_channel_name(std::string_view name) {
  if (!is_keyable_name(name)) {
    return channel_store_failure(StoreKind::InvalidChannel);
  }
  return name_key(name);
}

std::expected<std::string, ChannelStoreError> check_joinable_channel_name(std::string_view name) {
  if (!is_keyable_name(name) || !encoding::encode_cp932(name)) {
    return channel_store_failure(StoreKind::InvalidChannel);
  }
  return std::string(name);
}

std::string prepend_channel_hash(std::string_view name, bool enabled) {
  if (enabled && (name.empty() || name.front() != '#')) {
    std::string prefixed;
    prefixed.reserve(name.size() + 1);
    prefixed += '#';
    prefixed += name;
    return prefixed;
  }
  return std::string(name);
}

} // namespace kestrum
