#pragma once

// Values drawn from the system's cryptographically secure random source (getrandom),
// asked afresh on every call. Stateless and thread-safe.

#include <cstdint>
#include <span>

namespace kestrum {

// A random number from 0 to 65534: two random bytes read little-endian, with 0 given in
// place of 65535 (so 0 comes twice as often as any other value). The link runtime
// draws its random 16-bit values here. Should the source ever fail, the failure is a
// broken invariant (std::runtime_error).
[[nodiscard]] std::uint16_t random_u16();

// A uniformly random 64-bit value (eight bytes read little-endian); the same failure rule.
[[nodiscard]] std::uint64_t random_u64();

// Fills `bytes` from the same source; false (with `bytes` in no defined state) when the
// source fails, for callers that report the failure instead of treating it as broken.
[[nodiscard]] bool fill_system_random(std::span<std::uint8_t> bytes) noexcept;

} // namespace kestrum
