#pragma once

// Address space of the calling thread's malloc heap made writable ahead of use, for a
// thread that will keep growing its heap a little at a time (an event loop, whose
// connections each keep some kilobytes for as long as they are open).
//
// glibc grows a thread's heap (any arena but the main one) by exactly what the allocation
// lacks, a page or two, with one mprotect each time; the padding that spares the main
// arena this (M_TOP_PAD) does not apply there. It never takes the protection back when it
// gives the memory to the system, so a heap once grown to a size and trimmed grows back to
// it with no system call. Nothing stays resident: the pages are handed back at once and
// are faulted in again only as they are used.

#include <cstddef>

namespace kestrum {

// Grows the calling thread's heap to about `bytes` and gives the memory back, so later
// growth up to that size costs no system call. Best effort and silent: it stops at the
// first refused allocation, does nothing where the allocator is not glibc's (under a
// sanitizer, for one), and never leaves an allocation behind.
void reserve_thread_heap(std::size_t bytes) noexcept;

} // namespace kestrum
