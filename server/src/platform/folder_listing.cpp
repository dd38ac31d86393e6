/*
 * Opens a folder, reads its entries through one directory stream and keeps the names of real
 * subfolders, sorted and cut to a limit. Each entry is examined relative to the open handle, so
 * renaming the folder during the read does not redirect the lookups.
 */
#include "platform/folder_listing.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrum {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Owns one DIR stream (and with it the descriptor it was made from).
class DirectoryStream {
public:
  explicit DirectoryStream(DIR* stream) noexcept : stream_(stream) {}
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;
  ~DirectoryStream() {
    if (stream_ != nullptr) {
      ::closedir(stream_);
    }
  }
  [[nodiscard]] DIR* get() const noexcept { return stream_; }

private:
  DIR* stream_;
};

} // namespace

std::expected<FolderEntries, std::error_code> list_child_folders(const std::string& folder,
                                                                 std::size_t limit) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(last_error());
  }
  // On success the stream owns fd and closedir closes it; only on failure is fd still ours to
  // close.
  DIR* opened = ::fdopendir(fd);
  if (opened == nullptr) {
    const std::error_code error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  const DirectoryStream stream(opened);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on every round because a failed fstatat below may have set it.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return std::unexpected(last_error());
      }
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") {
      continue;
    }
    struct stat status {};
    if (::fstatat(::dirfd(stream.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode)) {
      continue; // gone meanwhile, unreadable, a link or no folder: not offered
    }
    names.emplace_back(name);
  }
  // All names are gathered and sorted before the cut, so the ones kept are the first in byte
  // order, not the first the file system returned: c, a, b with limit 2 gives a, b and truncated.
  std::ranges::sort(names);
  FolderEntries entries;
  entries.truncated = names.size() > limit;
  if (entries.truncated) {
    names.resize(limit);
  }
  entries.folders = std::move(names);
  return entries;
}

} // namespace kestrum
