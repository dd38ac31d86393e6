/*
 * Counts the processors in the affinity mask, falling back to the number online when the mask
 * cannot be read.
 */
#include "platform/processor_count.hpp"

#include <thread>

#include <sched.h>

namespace kestrum {

std::optional<std::size_t> available_parallelism() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 stands for the calling thread.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) {
      return static_cast<std::size_t>(count);
    }
  }
  const unsigned online = std::thread::hardware_concurrency();
  if (online == 0) {
    return std::nullopt;
  }
  return online;
}

} // namespace kestrum
