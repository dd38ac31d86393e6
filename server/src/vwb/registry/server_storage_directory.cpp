#include "vwb/registry/server_storage_directory.hpp"

#include <cerrno>
#include <utility>

#include "vwb/registry/storage/storage_area.hpp"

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

std::string_view vwb_storage_error_id(std::error_code error) noexcept {
  if (error.category() == vwb_storage_category()) {
    switch (static_cast<VwbStorageErrc>(error.value())) {
    case VwbStorageErrc::area_full:
      return "area-full";
    case VwbStorageErrc::short_file:
      return "short-file";
    default:
      return "io-error";
    }
  }
  if (error == std::errc::no_such_file_or_directory) {
    return "directory-missing";
  }
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return "permission-denied";
  }
  if (error == std::errc::not_a_directory) {
    return "not-directory";
  }
  if (error == std::errc::read_only_file_system) {
    return "read-only";
  }
  if (error == std::errc::no_space_on_device ||
      error == std::error_code(EDQUOT, std::system_category())) {
    return "disk-full";
  }
  return "io-error";
}

} // namespace kestrum
