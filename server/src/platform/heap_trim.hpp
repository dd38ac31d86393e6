#pragma once

// Free heap memory handed back to the system after a burst.
//
// A burst of logins leaves each loop's heap with the room its logins in flight used,
// freed between the chunks that the sessions keep: glibc gives back only the free space at
// a heap's top, so that room stays resident (some KiB a session after 10,000 logins) until
// later allocations reuse it. The trimmer reads the process's resident size once a second
// and, when it has grown by more than kTrimDrop since its lowest point after the last trim
// (a burst has come) and moved by less than kTrimSettled at each of the last
// kTrimSettledLooks looks (the bursts have ended: a trim under way in a burst, or in the
// pause between two, takes the arenas' locks from its allocations and hands back pages the
// next burst faults in again at once, some microseconds a login more in the wave that
// meets it), has every arena's free pages given back (malloc_trim). The resident size keeps a burst's peak, so a burst that starts and ends
// between two looks is seen all the same. It is read from the kernel's counters, not from
// the allocator: the allocator's figures (mallinfo2) walk every free chunk of every arena
// under the arena's lock, some milliseconds a look with 10,000 sessions, and the loops'
// allocations wait meanwhile. Nothing changes for the allocations themselves: a page given
// back is faulted in again when it is used.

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
// How many looks in a row (a second apart) must find it settled.
inline constexpr int kTrimSettledLooks = 3;

// The free room each malloc heap keeps at its top when a free gives the rest back: about
// what a loop's heap moves by while a burst of channel lines fills and empties its
// members' outboxes. glibc hands back the top of a heap at every free that leaves more
// than its trim threshold there (some hundred KiB), and the next allocation faults those
// pages in again: with that, four loops took some 88,000 page faults and 230 madvise calls
// over four bursts of 8 million deliveries, a few percent of their time; with 4 MiB kept
// 11,000 to 60,000 and 38 to 250, with 8 MiB about 10,000 and at most 4. The cost: a heap
// whose top was freed keeps up to this much resident (a loop's heap reserve leaves some
// 512 KiB of it touched at the start), until a later allocation uses it.
inline constexpr std::size_t kHeapTopRoom = std::size_t{8} << 20;

// Sets the top room (above) for every heap of the process; at start, before the threads
// that allocate much. Does nothing where the allocator is not glibc's.
void keep_heap_top_room() noexcept;

// What a trim decides from the resident size: whether to trim now, given the resident
// bytes now, against the lowest resident figure since the last trim, the figure at the
// last look and the settled looks before it (all updated here). After a trim the caller reports the resident figure
// the trim left (`trimmed`), from which the next growth counts.
class HeapTrimDecision {
public:
  [[nodiscard]] bool trim_now(std::size_t resident) noexcept;
  void trimmed(std::size_t resident) noexcept { low_ = resident; }

private:
  std::size_t low_ = static_cast<std::size_t>(-1);
  std::size_t last_ = 0;
  int settled_looks_ = 0;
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
