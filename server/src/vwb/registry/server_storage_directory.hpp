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
#include "vwb/registry/storage/storage_area.hpp" // vwb_storage_error_id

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


} // namespace kestrum
