#pragma once

// Where the server keeps the backup fragments it stores itself, as the settings say:
// off unless the feature and server storage are both on, serverStorageBytes is above 0
// and serverStorageDirectory is not empty; otherwise the folder when it can be listed,
// or the word of the listing's failure. Blocking (one directory listing).

#include <filesystem>
#include <string_view>
#include <system_error>
#include <variant>

#include "settings/vwb_backup.hpp"

namespace kestrum {

struct ServerStorageOff {
  friend bool operator==(const ServerStorageOff&, const ServerStorageOff&) = default;
};
struct ServerStorageFolder {
  std::filesystem::path folder;
  friend bool operator==(const ServerStorageFolder&, const ServerStorageFolder&) = default;
};
struct ServerStorageUnlistable {
  std::string_view error_id;
  friend bool operator==(const ServerStorageUnlistable&, const ServerStorageUnlistable&) = default;
};
using ServerStorageCheck =
    std::variant<ServerStorageOff, ServerStorageFolder, ServerStorageUnlistable>;

[[nodiscard]] ServerStorageCheck server_storage_check(const VwbBackupSettings& settings);

// The word of a storage I/O failure: "area-full", "directory-missing",
// "permission-denied", "not-directory", "read-only", "disk-full", "short-file", or
// "io-error" for anything else.
[[nodiscard]] std::string_view vwb_storage_error_id(std::error_code error) noexcept;

} // namespace kestrum
