#pragma once

// The process's resident size, for the benches that report the memory their data takes.

#include <fstream>
#include <string>
#include <string_view>

namespace kestrum::bench {

// A size line of /proc/self/status ("VmRSS:", "VmHWM:") in MiB; 0 when it cannot be read.
inline double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) {
      return std::stod(line.substr(field.size())) / 1024.0;
    }
  }
  return 0;
}

// The resident size now, in MiB.
inline double resident_mib() { return status_mib("VmRSS:"); }

// The peak resident size since the last reset_peak_memory, in MiB.
inline double peak_memory_mib() { return status_mib("VmHWM:"); }

// Resets the process's peak resident size (Linux: "5" to clear_refs), so that the peak
// read next covers only what follows.
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

} // namespace kestrum::bench
