// The trim decision: a resident size that grows by more than kTrimDrop from its lowest
// point since the last trim (a burst came) asks for one trim once it has stayed settled
// (moved by less than kTrimSettled) for kTrimSettledLooks looks in a row, and the count
// starts again from what the trim left; a steady load, small moves, a burst still under
// way or the pause between two bursts never does.

#include "platform/heap_trim.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrum {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

TEST(HeapTrimDecision, TrimsOnceAfterEachSettledGrowthOfTheResidentSize) {
  struct Step {
    std::size_t resident;
    bool trim;
    std::size_t left_by_trim = 0; // the resident size the trim left, when it trims
  };
  static_assert(kTrimSettledLooks == 3, "the steps below settle for three looks");
  const std::vector<Step> steps{
      {42 * MiB, false},                          // the start
      {41 * MiB, false},                          // some pages went back
      {41 * MiB + kTrimDrop, false},              // grown by exactly the drop: not yet
      {41 * MiB + kTrimDrop, false},              // and settled there: still not
      {41 * MiB + kTrimDrop, false},
      {41 * MiB + kTrimDrop, false},
      // A burst under way: the resident size grows from one look to the next.
      {120 * MiB, false},
      {150 * MiB, false},
      // A pause of two looks, then the next burst: no trim between them.
      {150 * MiB + kTrimSettled - 1, false},
      {150 * MiB, false},
      {170 * MiB, false},
      // They ended: the size stays where their peak left it, within the settled margin.
      {170 * MiB, false},
      {170 * MiB + kTrimSettled - 1, false},
      {170 * MiB, true, 110 * MiB},
      {110 * MiB + kTrimDrop, false},             // counted from what the trim left
      {100 * MiB, false},                         // lower now: the new lowest point
      {100 * MiB + kTrimDrop + 1, false},         // a later burst, its size still moving
      {100 * MiB + kTrimDrop + 1, false},
      {100 * MiB + kTrimDrop + 1, false},
      {100 * MiB + kTrimDrop + 1, true, 99 * MiB}, // settled for three looks
      {99 * MiB, false},                          // trimmed: nothing more at the same level
      {99 * MiB, false},
      {99 * MiB, false},
      {99 * MiB + kTrimDrop + kTrimSettled, false}, // a jump over the drop is a move too
  };
  HeapTrimDecision decision;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const bool trim = decision.trim_now(steps[i].resident);
    EXPECT_EQ(trim, steps[i].trim) << "step " << i;
    if (trim) {
      decision.trimmed(steps[i].left_by_trim);
    }
  }
}

// The minor faults of the calling thread so far.
long thread_minor_faults() {
  rusage usage{};
  (void)::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// The most pages a thread faulted in over the rounds after its first, each round filling
// 2 MiB of its heap in pieces, writing every page, and freeing them all again in order
// (the last free joins them to the heap's top, where a free gives back what it may).
long faults_of_later_refills() {
  long most = 0;
  std::thread([&] {
    constexpr std::size_t kPiece = 64 * 1024;
    std::array<void*, 32> pieces{};
    for (int round = 0; round < 5; ++round) {
      const long before = thread_minor_faults();
      for (void*& piece : pieces) {
        piece = std::malloc(kPiece);
        std::memset(piece, round + 1, kPiece);
      }
      for (void* piece : pieces) {
        std::free(piece);
      }
      if (round > 0) {
        most = std::max(most, thread_minor_faults() - before);
      }
    }
  }).join();
  return most;
}

TEST(KeepHeapTopRoom, AHeapThatFillsAndEmptiesAgainFaultsNoPageInAgain) {
  if (::dlsym(RTLD_DEFAULT, "__asan_init") != nullptr ||
      ::dlsym(RTLD_DEFAULT, "__tsan_init") != nullptr) {
    GTEST_SKIP() << "a sanitizer's allocator keeps its own heaps";
  }
  // In a child of its own: the allocator's settings are the process's, and the earlier
  // tests of this one may have raised its trim threshold (glibc does after a large free).
  int results[2] = {-1, -1};
  if (::pipe(results) != 0) {
    FAIL() << "no pipe";
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(results[0]);
    // glibc's own room and threshold first: every free that empties the heap gives the
    // 2 MiB back, and each round faults them in again (512 pages).
    (void)mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    (void)mallopt(M_TOP_PAD, 128 * 1024);
    const long with_glibc_room = faults_of_later_refills();
    keep_heap_top_room();
    const std::array<long, 2> faults{with_glibc_room, faults_of_later_refills()};
    const bool written = ::write(results[1], faults.data(), sizeof(faults)) == sizeof(faults);
    ::_exit(written ? 0 : 1);
  }
  ::close(results[1]);
  std::array<long, 2> faults{-1, -1};
  const bool read = ::read(results[0], faults.data(), sizeof(faults)) == sizeof(faults);
  ::close(results[0]);
  int status = 0;
  (void)::waitpid(child, &status, 0);
  ASSERT_TRUE(read && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(faults[0], 256);
  EXPECT_LT(faults[1], 32);
}

} // namespace
} // namespace kestrum
