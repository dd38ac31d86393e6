#pragma once

// CPU time for the benches that report what the server's threads spent, apart from the
// thread that only drives and watches them.

#include <ctime>

namespace kestrum::bench {

// The CPU seconds `clock` (CLOCK_THREAD_CPUTIME_ID, CLOCK_PROCESS_CPUTIME_ID) has counted.
inline double cpu_seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The CPU the server's threads take from its construction on: the process's CPU time less
// that of the constructing thread, which only watches. Read from the same thread.
class ServerCpuClock {
public:
  ServerCpuClock()
      : watcher_before_(cpu_seconds(CLOCK_THREAD_CPUTIME_ID)),
        process_before_(cpu_seconds(CLOCK_PROCESS_CPUTIME_ID)) {}

  [[nodiscard]] double seconds() const {
    return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_before_ -
           (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - watcher_before_);
  }

private:
  double watcher_before_;
  double process_before_;
};

} // namespace kestrum::bench
