/*
 * Gives freed heap memory back to the system from a background thread. Once a second the thread
 * reads the resident size and passes it to a decision object, which asks for a trim when the size
 * stands well above its low mark and has stopped moving. Outside glibc, and under the address and
 * thread sanitizers, the heap calls and the thread's work are empty.
 */
#include "platform/heap_trim.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

namespace kestrum {

bool HeapTrimDecision::trim_now(std::size_t resident) noexcept {
  // Lowering the mark first keeps `resident - low_` from wrapping below zero.
  low_ = std::min(low_, resident);
  const std::size_t moved = resident > last_ ? resident - last_ : last_ - resident;
  last_ = resident;
  // One move of kTrimSettled or more starts the count again; the cap keeps it from growing during
  // a long quiet time.
  settled_looks_ = moved < kTrimSettled ? std::min(settled_looks_ + 1, kTrimSettledLooks) : 0;
  return resident - low_ > kTrimDrop && settled_looks_ >= kTrimSettledLooks;
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace {

// The process's resident bytes (the second figure of /proc/self/statm, in pages), read
// through a descriptor kept open; none when it cannot be read.
class ResidentSize {
public:
  ResidentSize() : descriptor_(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC)) {}
  ~ResidentSize() {
    if (descriptor_ >= 0) {
      (void)::close(descriptor_);
    }
  }
  ResidentSize(const ResidentSize&) = delete;
  ResidentSize& operator=(const ResidentSize&) = delete;

  [[nodiscard]] std::optional<std::size_t> read() const {
    std::array<char, 128> text{};
    // Reading at offset 0 fetches fresh figures each time without reopening or seeking.
    const ssize_t got = descriptor_ < 0 ? -1 : ::pread(descriptor_, text.data(), text.size() - 1, 0);
    if (got <= 0) {
      return std::nullopt;
    }
    const char* const begin = text.data();
    const char* const end = begin + got;
    const char* const at = std::find(begin, end, ' '); // past the total size
    std::size_t pages = 0;
    // With 4096-byte pages, "5000 1200 300" gives 1200 pages, 4915200 bytes.
    if (at == end || std::from_chars(at + 1, end, pages).ec != std::errc()) {
      return std::nullopt;
    }
    return pages * page_;
  }

private:
  int descriptor_;
  std::size_t page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
};

} // namespace

// The cast needs kHeapTopRoom to fit an int. Setting M_TOP_PAD also turns off glibc's own
// adjustment of its mmap threshold.
void keep_heap_top_room() noexcept { (void)mallopt(M_TOP_PAD, static_cast<int>(kHeapTopRoom)); }

// The thread uses the mutex, condition and flag at once, so they must be constructed before
// thread_.
HeapTrimmer::HeapTrimmer() : thread_([this] { run(); }) {}

void HeapTrimmer::run() {
  (void)pthread_setname_np(pthread_self(), "kestrum-trim"); // a Linux task name holds 15 bytes
  HeapTrimDecision decision;
  const ResidentSize resident;
  std::unique_lock lock(mutex_);
  // A timeout gives false and leads to a look; a stop request gives true and ends the loop without
  // waiting out the second.
  while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
    const std::optional<std::size_t> now = resident.read();
    if (now && decision.trim_now(*now)) {
      (void)malloc_trim(0);
      // The decision goes on from the size after the trim, or from the earlier reading if the new
      // one fails.
      decision.trimmed(resident.read().value_or(*now));
    }
  }
}

#else

void keep_heap_top_room() noexcept {}
HeapTrimmer::HeapTrimmer() = default;
void HeapTrimmer::run() {}

#endif

HeapTrimmer::~HeapTrimmer() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between the thread's check
    // and its wait. A trim in progress holds the mutex, so destruction waits for it.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

} // namespace kestrum
