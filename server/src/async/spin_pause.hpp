#pragma once

// One turn of a spin-wait: tells the core that this thread only watches a word another
// core will change, so it yields its pipeline to the sibling thread and leaves the watched
// cache line alone for a moment. The locks that try again briefly before they sleep
// (ReadMostlyMutex, ShortHoldMutex) wait with it.

namespace kestrum {

inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

} // namespace kestrum
