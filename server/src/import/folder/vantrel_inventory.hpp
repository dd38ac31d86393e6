#pragma once

// The read-only inventory of an installation folder: every entry below the folder's
// canonical root with its kind, size, modification time, the SHA-256 of regular files
// and four flags. Links are listed, never followed; files that resolve outside the root
// are not read; a directory met a second time (same device and inode, as bind mounts
// make) is listed but not read again, so the walk ends. Problems below the root are
// flags of the entry; only a root that cannot be used fails the walk. Blocking.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrum {

enum class InventoryEntryKind : std::uint8_t { RegularFile, Directory, Symlink, Other };

// "RegularFile", "Directory", "Symlink", "Other".
[[nodiscard]] std::string_view kind_name(InventoryEntryKind kind) noexcept;

struct InventoryEntry {
  std::filesystem::path path; // relative to the canonical root
  std::optional<InventoryEntryKind> type;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> modified; // 100 ns intervals since 1601-01-01 UTC
  std::optional<std::string> sha256;     // lower-case hex, regular files only
  bool symlink = false;
  bool escape = false;
  bool unreadable = false;
  bool suspected_secret_by_filename = false; // never set by the walk
};

enum class InventoryRootFailure : std::uint8_t { Unreadable, NotDirectory };

struct InstallationInventory {
  std::filesystem::path root; // canonical
  std::vector<InventoryEntry> entries; // sorted by path components
};

// `source` must be absolute (the caller checks).
[[nodiscard]] std::expected<InstallationInventory, InventoryRootFailure> walk_installation(
    const std::filesystem::path& source);

} // namespace kestrum
