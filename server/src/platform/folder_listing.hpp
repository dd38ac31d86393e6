#pragma once

// The folders directly inside one folder of this machine: what the import's folder
// picker shows an operator who browses the server's disk from the administration page
// (where a desktop system would open its own folder dialog).
//
// The folder is opened as a directory without following a link in its last component;
// entries are examined relative to that handle without following links, and only real
// directories are listed (a link to a folder is left out: the import refuses one as its
// folder). "." and ".." are never listed. Names come sorted in byte order; at most
// `limit` of them, `truncated` telling that more exist. Blocking (run it on the
// blocking-work pool); no state; any thread.

#include <cstddef>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace kestrum {

struct FolderEntries {
  std::vector<std::string> folders; // names, byte order
  bool truncated = false;

  friend bool operator==(const FolderEntries&, const FolderEntries&) = default;
};

// The operating system's error when the folder cannot be opened or read: ENOENT for a
// missing one, ENOTDIR (or ELOOP for a link) for one that is no folder.
[[nodiscard]] std::expected<FolderEntries, std::error_code>
list_child_folders(const std::string& folder, std::size_t limit);

} // namespace kestrum
