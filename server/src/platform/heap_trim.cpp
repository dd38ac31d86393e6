#include "platform/heap_trim.hpp"

#include <algorithm>
#include <chrono>

#include <malloc.h>
#include <pthread.h>

namespace kestrum {

bool HeapTrimDecision::trim_now(std::size_t free_bytes, std::size_t in_use) noexcept {
  low_ = std::min(low_, free_bytes);
  const std::size_t moved = in_use > last_in_use_ ? in_use - last_in_use_ : last_in_use_ - in_use;
  last_in_use_ = in_use;
  return free_bytes - low_ > kTrimDrop && moved < kTrimSettled;
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

HeapTrimmer::HeapTrimmer() : thread_([this] { run(); }) {}

void HeapTrimmer::run() {
  (void)pthread_setname_np(pthread_self(), "kestrum-trim"); // a Linux task name holds 15 bytes
  HeapTrimDecision decision;
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
    // The free bytes inside the arenas, their top chunks included (blocks mapped apart
    // go back when freed and never count).
    const struct mallinfo2 figures = mallinfo2();
    if (decision.trim_now(figures.fordblks, figures.uordblks)) {
      (void)malloc_trim(0);
      decision.trimmed(mallinfo2().fordblks);
    }
  }
}

#else

HeapTrimmer::HeapTrimmer() = default;
void HeapTrimmer::run() {}

#endif

HeapTrimmer::~HeapTrimmer() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

} // namespace kestrum
