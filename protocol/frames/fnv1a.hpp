#pragma once

// The standard 64-bit FNV-1a hash: start from the offset basis 14695981039346656037;
// for each byte, XOR it into the hash, then multiply by the prime 1099511628211 modulo
// 2^64. The share catalogue hashes file names with it, so the value must never change.
// Pure and usable in constant expressions.

#include <cstdint>
#include <string_view>

namespace kestrum::protocol {

inline constexpr std::uint64_t kFnv1a64OffsetBasis = 14695981039346656037ULL;
inline constexpr std::uint64_t kFnv1a64Prime = 1099511628211ULL;

[[nodiscard]] constexpr std::uint64_t fnv1a_64(std::string_view bytes) noexcept {
  std::uint64_t hash = kFnv1a64OffsetBasis;
  for (const char byte : bytes) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= kFnv1a64Prime; // unsigned: wraps modulo 2^64
  }
  return hash;
}

} // namespace kestrum::protocol
