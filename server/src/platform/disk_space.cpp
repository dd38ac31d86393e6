#include "platform/disk_space.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include <sys/statvfs.h>

namespace kestrum {

std::expected<DiskSpace, std::error_code> query_disk_space(const std::filesystem::path& path) {
  struct statvfs volume{};
  if (::statvfs(path.c_str(), &volume) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  // f_bavail counts fragments of f_frsize bytes; saturate rather than wrap on an
  // implausibly large volume.
  const std::uint64_t fragment = volume.f_frsize;
  const std::uint64_t blocks = volume.f_bavail;
  DiskSpace space;
  space.available_bytes = fragment != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / fragment
                              ? std::numeric_limits<std::uint64_t>::max()
                              : blocks * fragment;
  space.allocation_unit_bytes = std::max<std::uint64_t>(fragment, 1);
  return space;
}

} // namespace kestrum
