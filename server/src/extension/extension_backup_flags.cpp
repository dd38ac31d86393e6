#include "extension/extension_backup_flags.hpp"

namespace kestrum {

ExtensionBackupFlags
make_extension_backup_flags(const std::shared_ptr<const BackupStorageService>& service) {
  ExtensionBackupFlags flags;
  flags.resolved = true;
  if (service) {
    flags.backup_enabled = service->is_enabled();
    flags.registry_flag = flags.backup_enabled && service->registry_flag();
  }
  return flags;
}

} // namespace kestrum
