#pragma once

// The bytes of one cache line on the processors the server runs on (x86-64 and most
// 64-bit ARM cores). State that threads on different cores write often is aligned to it,
// so that no unrelated neighbour shares its line and pulls it back and forth between
// them. A constant of our own: g++ warns that its standard counterpart may differ between
// compiler flags, which would make headers disagree on a layout.

#include <cstddef>

namespace kestrum {

inline constexpr std::size_t kCacheLineBytes = 64;

} // namespace kestrum
