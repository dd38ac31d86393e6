#pragma once

// ExtensionBackupFlags: whether the backup-storage exchange can serve one client
// session, recorded once when the session enters the extension protocol. The extension
// handler keeps the record in the session's extension state and admits the session to
// the exchange only while `backup_enabled` is set (and its own conditions hold).
//
// A plain value owned by the session's extension state.

#include <memory>

#include "settings/open_nap_settings_control.hpp"

namespace kestrum {

// An exchange entry the extension handler is still setting up for the session.
struct ExtensionBackupPending;

struct ExtensionBackupFlags {
  std::shared_ptr<ExtensionBackupPending> pending; // empty in a built record
  bool resolved = false;                           // the check has run
  bool backup_enabled = false;
  bool registry_flag = false; // never set while backup_enabled is clear
};

// The record for a session of the server whose backup-storage service is `service`
// (null: the feature was never set up): resolved, with the service's answer to
// is_enabled and, while enabled, its registry flag. Changes nothing; cannot fail.
[[nodiscard]] ExtensionBackupFlags
make_extension_backup_flags(const std::shared_ptr<const BackupStorageService>& service);

} // namespace kestrum
