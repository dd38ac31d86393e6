#pragma once

// Free heap memory handed back to the system after a burst.
//
// A burst of logins leaves each loop's heap with the room its logins in flight used,
// freed between the chunks that the sessions keep: glibc gives back only the free space at
// a heap's top, so that room stays resident (some KiB a session after 10,000 logins) until
// later allocations reuse it. The trimmer looks at the allocator's figures once a second
// and, when the free room inside the arenas has grown by more than kTrimDrop since its
// lowest point after the last trim (a burst has given its room back) and the memory in use
// has moved by less than kTrimSettled since the last look (the burst has ended: a trim
// under way in a burst would take the arenas' locks from its allocations and hand back
// pages it faults in again at once), has every arena's free pages given back
// (malloc_trim). It watches the free room rather than the
// memory in use: a burst of 10,000 logins can start and end between two looks, and the
// memory in use then never shows its peak, while the room it leaves stays visible. Nothing
// changes for the allocations themselves: a page given back is faulted in again when it is
// used.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace kestrum {

// The growth of the free room that asks for a trim: a few hundred logins' worth, never
// the ordinary coming and going of a steady load.
inline constexpr std::size_t kTrimDrop = std::size_t{8} << 20;
// How far the memory in use may move between two looks for the allocator to count as
// settled.
inline constexpr std::size_t kTrimSettled = std::size_t{1} << 20;

// What a trim decides from the allocator's figures: whether to trim now, given the free
// bytes the arenas hold now and the bytes in use, against the lowest free figure since
// the last trim and the bytes in use at the last look (both updated here). After a trim
// the caller reports the free figure the trim left (`trimmed`), from which the next
// growth counts.
class HeapTrimDecision {
public:
  [[nodiscard]] bool trim_now(std::size_t free_bytes, std::size_t in_use) noexcept;
  void trimmed(std::size_t free_bytes) noexcept { low_ = free_bytes; }

private:
  std::size_t low_ = static_cast<std::size_t>(-1);
  std::size_t last_in_use_ = 0;
};

// The thread that trims (`kestrum-heap-trim`); it runs from construction to destruction.
// Where the allocator is not glibc's (under a sanitizer, for one) it starts no thread.
class HeapTrimmer {
public:
  HeapTrimmer();
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

} // namespace kestrum
