#pragma once

// A whole word read from bytes at any alignment, little-endian whatever the host: for the
// word-at-a-time scans and hashes that look at eight or four bytes in one move.

#include <bit>
#include <concepts>
#include <cstring>

namespace kestrum::encoding {

template <std::unsigned_integral Word> [[nodiscard]] Word load_le(const void* bytes) noexcept {
  Word word = 0;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    word = std::byteswap(word);
  }
  return word;
}

} // namespace kestrum::encoding
