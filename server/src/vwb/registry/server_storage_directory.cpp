#include "vwb/registry/server_storage_directory.hpp"

#include <utility>

namespace kestrum {

ServerStorageCheck server_storage_check(const VwbBackupSettings& settings) {
  if (!settings.enabled || !settings.server_storage_enabled || settings.server_storage_bytes == 0 ||
      settings.server_storage_directory.empty()) {
    return ServerStorageOff{};
  }
  std::filesystem::path folder(settings.server_storage_directory);
  std::error_code error;
  const std::filesystem::directory_iterator listing(folder, error);
  if (error) {
    return ServerStorageUnlistable{vwb_storage_error_id(error)};
  }
  return ServerStorageFolder{std::move(folder)};
}

} // namespace kestrum
