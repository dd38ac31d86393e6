#pragma once

// The free space of the volume a folder lies on, as the backup storage asks it: the
// bytes available to this (unprivileged) process and the volume's allocation unit.
// Blocking (one statvfs call); callers run it on the blocking-work pool. Thread-safe.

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

// The operating system's error when the path cannot be examined. Available bytes are
// f_bavail fragments of f_frsize bytes (saturating); the allocation unit is f_frsize,
// at least 1.
[[nodiscard]] std::expected<DiskSpace, std::error_code>
query_disk_space(const std::filesystem::path& path);

// The probe that the serve body hands to the parts that size files against the disk
// (the backup storage area); tests put a probe of their own in its place.
class DiskSpaceProbe {
public:
  virtual ~DiskSpaceProbe() = default;
  [[nodiscard]] virtual std::expected<DiskSpace, std::error_code>
  query(const std::filesystem::path& path) const = 0;
};

// The volume as the operating system reports it (query_disk_space).
class SystemDiskSpaceProbe final : public DiskSpaceProbe {
public:
  [[nodiscard]] std::expected<DiskSpace, std::error_code>
  query(const std::filesystem::path& path) const override {
    return query_disk_space(path);
  }
};

} // namespace kestrum
