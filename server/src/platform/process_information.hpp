#pragma once

// The host's process and system information: the figures of one process (processor,
// memory, disk), the space of a volume and the host's processors and memory. The
// process sampler reads them through this interface, so tests can give it figures of
// their own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrum {

struct ProcessFigures {
  // Processor use since the previous refresh of this process by the same reader, in
  // percent of one processor (several busy processors give more than 100); 0 at the
  // first refresh.
  double cpu_percent = 0.0;
  std::uint64_t resident_memory_bytes = 0;
  std::uint64_t virtual_memory_bytes = 0;
  // Bytes the process has read from and written to storage since it started; none
  // where the host does not tell.
  std::optional<std::uint64_t> disk_read_bytes;
  std::optional<std::uint64_t> disk_written_bytes;
};

struct VolumeSpace {
  std::uint64_t free_bytes = 0; // available to this process
  std::uint64_t total_bytes = 0;
};

struct ProcessorInfo {
  std::string brand;               // empty when the host does not name it
  std::uint64_t frequency_mhz = 0; // 0 when the host does not tell
};

struct HostFigures {
  std::vector<ProcessorInfo> processors;
  std::uint64_t total_memory_bytes = 0;
};

// A reader keeps what it needs between refreshes (the previous processor time of the
// process); one reader is used by one thread at a time.
class ProcessInformation {
public:
  virtual ~ProcessInformation() = default;

  // Refreshes the process `pid`; none when it is not in the process table.
  [[nodiscard]] virtual std::optional<ProcessFigures> refresh_process(int pid) = 0;
  // The space of the volume that holds `path`; none when it cannot be read.
  [[nodiscard]] virtual std::optional<VolumeSpace>
  volume_space(const std::filesystem::path& path) = 0;
  // Refreshes the host's processor list and memory.
  [[nodiscard]] virtual HostFigures refresh_host() = 0;
};

// The reader of this host (Linux: /proc and statvfs).
[[nodiscard]] std::unique_ptr<ProcessInformation> make_system_process_information();

} // namespace kestrum
