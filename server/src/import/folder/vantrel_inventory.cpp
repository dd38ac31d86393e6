#include "import/folder/vantrel_inventory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <set>
#include <utility>

#include "platform/file_digest.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSecondsFrom1601To1970 = 11644473600;

bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) {
      return false;
    }
  }
  return true;
}

std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code error;
  auto resolved = fs::canonical(path, error);
  if (error) {
    return std::nullopt;
  }
  return resolved;
}

fs::path relative_to(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    ++p;
  }
  fs::path relative;
  for (; p != path.end(); ++p) {
    relative /= *p;
  }
  return relative;
}

InventoryEntryKind kind_of(const struct stat& info) noexcept {
  if (S_ISLNK(info.st_mode)) {
    return InventoryEntryKind::Symlink;
  }
  return S_ISDIR(info.st_mode) ? InventoryEntryKind::Directory : InventoryEntryKind::RegularFile;
}

std::uint64_t intervals_since_1601(const struct timespec& time) noexcept {
  const auto seconds = static_cast<std::int64_t>(time.tv_sec) + static_cast<std::int64_t>(kSecondsFrom1601To1970);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0)) * 10000000u +
         static_cast<std::uint64_t>(time.tv_nsec / 100);
}

// The full paths of a directory's entries, or the error number of the listing.
std::expected<std::vector<fs::path>, int> read_directory(const fs::path& directory) {
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(directory.c_str()), ::closedir);
  if (!handle) {
    return std::unexpected(errno);
  }
  std::vector<fs::path> paths;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return std::unexpected(errno);
      }
      return paths;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") {
      paths.push_back(directory / name);
    }
  }
}

void mark_directory_entry(std::vector<InventoryEntry>& entries, const fs::path& directory,
                          const fs::path& root, bool escaped) {
  if (!lies_under(directory, root)) {
    return;
  }
  const auto relative = relative_to(directory, root);
  for (auto& entry : entries) {
    if (entry.path == relative) {
      entry.escape = entry.escape || escaped;
      entry.unreadable = true;
      return;
    }
  }
}

// Component-wise: a proper prefix first, components compared as bytes.
bool path_before(const InventoryEntry& a, const InventoryEntry& b) {
  return std::lexicographical_compare(a.path.begin(), a.path.end(), b.path.begin(), b.path.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

} // namespace

std::string_view kind_name(InventoryEntryKind kind) noexcept {
  constexpr std::string_view names[] = {"RegularFile", "Directory", "Symlink", "Other"};
  return names[static_cast<std::size_t>(kind)];
}

std::expected<InstallationInventory, InventoryRootFailure> walk_installation(const fs::path& source) {
  const auto root = canonical_of(source);
  if (!root) {
    return std::unexpected(InventoryRootFailure::Unreadable);
  }
  struct stat root_info {};
  if (::lstat(root->c_str(), &root_info) != 0) {
    return std::unexpected(InventoryRootFailure::Unreadable);
  }
  if (!S_ISDIR(root_info.st_mode)) {
    return std::unexpected(InventoryRootFailure::NotDirectory);
  }
  InstallationInventory inventory{*root, {}};
  auto& entries = inventory.entries;
  std::set<std::pair<dev_t, ino_t>> directories_met{{root_info.st_dev, root_info.st_ino}};
  std::vector<fs::path> stack{*root};
  while (!stack.empty()) {
    const fs::path directory = std::move(stack.back());
    stack.pop_back();
    const bool is_root = directory == *root;
    const auto resolved = canonical_of(directory);
    if (!resolved) {
      if (is_root) {
        return std::unexpected(InventoryRootFailure::Unreadable);
      }
      mark_directory_entry(entries, directory, *root, false);
      continue;
    }
    if (!lies_under(*resolved, *root)) {
      if (is_root) {
        return std::unexpected(InventoryRootFailure::Unreadable);
      }
      mark_directory_entry(entries, directory, *root, true);
      continue;
    }
    const auto listed = read_directory(*resolved);
    if (!listed) {
      if (is_root) {
        return std::unexpected(InventoryRootFailure::Unreadable);
      }
      mark_directory_entry(entries, directory, *root, false);
      continue;
    }
    for (const auto& path : *listed) {
      if (!lies_under(path, *root)) {
        continue;
      }
      InventoryEntry entry;
      entry.path = relative_to(path, *root);
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0) {
        entry.unreadable = true;
        entries.push_back(std::move(entry));
        continue;
      }
      const auto kind = kind_of(info);
      entry.type = kind;
      entry.size = static_cast<std::uint64_t>(info.st_size);
      entry.modified = intervals_since_1601(info.st_mtim);
      entry.symlink = kind == InventoryEntryKind::Symlink;
      if (kind == InventoryEntryKind::Directory) {
        if (directories_met.insert({info.st_dev, info.st_ino}).second) {
          stack.push_back(path);
        }
      } else if (kind == InventoryEntryKind::Symlink) {
        std::error_code error;
        (void)fs::read_symlink(path, error);
        const auto target = error ? std::nullopt : canonical_of(path);
        if (!target) {
          entry.unreadable = true;
        } else {
          entry.escape = !lies_under(*target, *root);
        }
      } else {
        const auto target = canonical_of(path);
        if (!target) {
          entry.unreadable = true;
        } else if (!lies_under(*target, *root)) {
          entry.escape = true;
          entry.unreadable = true;
        } else if (auto digest = sha256_file_hex(*target)) {
          entry.sha256 = std::move(*digest);
        } else {
          entry.unreadable = true;
        }
      }
      entries.push_back(std::move(entry));
    }
  }
  std::sort(entries.begin(), entries.end(), path_before);
  return inventory;
}

} // namespace kestrum
