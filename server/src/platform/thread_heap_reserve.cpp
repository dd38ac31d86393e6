#include "platform/thread_heap_reserve.hpp"

#include <cstdlib>

namespace kestrum {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

void reserve_thread_heap(std::size_t bytes) noexcept {
  // Pieces below the smallest mmap threshold (128 KiB), so that each comes from the
  // thread's heap; a single large block would be mapped apart and leave the heap as it was.
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr std::size_t kMostPieces = 1024;
  void* pieces[kMostPieces];
  std::size_t count = 0;
  while (count < kMostPieces && (count + 1) * kPiece <= bytes) {
    void* piece = std::malloc(kPiece);
    if (piece == nullptr) {
      break;
    }
    // Keeps the compiler from pairing this allocation with its free and dropping both.
    asm volatile("" : : "r"(piece) : "memory");
    pieces[count++] = piece;
  }
  // In the order taken: the last piece joins them all to the heap's top in one chunk,
  // which the trim then gives back whole.
  for (std::size_t i = 0; i < count; ++i) {
    std::free(pieces[i]);
  }
}

#else

void reserve_thread_heap(std::size_t) noexcept {}

#endif

} // namespace kestrum
