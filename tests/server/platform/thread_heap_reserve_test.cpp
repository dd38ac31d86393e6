#include "platform/thread_heap_reserve.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kestrum {
namespace {

// The size of the writable mapping that holds `address`, from /proc/self/maps; 0 when none.
std::size_t writable_mapping_bytes(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) == 3 && begin <= at &&
        at < end) {
      return perms[0] == 'r' && perms[1] == 'w' ? end - begin : 0;
    }
  }
  return 0;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(ThreadHeapReserve, LeavesTheThreadHeapWritableWithNothingResident) {
  // The test itself may be built without the sanitizer its program links.
  if (::dlsym(RTLD_DEFAULT, "__asan_init") != nullptr ||
      ::dlsym(RTLD_DEFAULT, "__tsan_init") != nullptr) {
    GTEST_SKIP() << "a sanitizer's allocator has no glibc thread heaps";
  }
  constexpr std::size_t kReserve = std::size_t{16} << 20;
  std::size_t writable = 0;
  std::size_t resident_before = 0;
  std::size_t resident_after = 0;
  std::thread([&] {
    void* first = std::malloc(64); // gives the thread its heap
    resident_before = resident_bytes();
    reserve_thread_heap(kReserve);
    resident_after = resident_bytes();
    void* later = std::malloc(64);
    writable = writable_mapping_bytes(later);
    std::free(later);
    std::free(first);
  }).join();
  // Within a piece of the size asked: the pieces stop short of the heap's own header.
  EXPECT_GE(writable, kReserve - (std::size_t{64} << 10));
  // The memory went back: only the pieces' headers were ever touched.
  EXPECT_LT(resident_after, resident_before + (std::size_t{1} << 20));
}

} // namespace
} // namespace kestrum
