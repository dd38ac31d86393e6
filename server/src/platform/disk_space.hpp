#pragma once

// The free space of the volume a folder lies on, as the backup storage asks it: the
// bytes available to this (unprivileged) process and the volume's allocation unit.
// Blocking (one statvfs call); callers run it on the blocking pool. Thread-safe.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace kestrum {

struct DiskSpace {
  std::uint64_t available_bytes = 0;
  std::uint64_t allocation_unit_bytes = 1; // never 0

  friend bool operator==(const DiskSpace&, const DiskSpace&) = default;
};

// The operating system's error when the path cannot be examined.
[[nodiscard]] std::expected<DiskSpace, std::error_code>
query_disk_space(const std::filesystem::path& path);

} // namespace kestrum
