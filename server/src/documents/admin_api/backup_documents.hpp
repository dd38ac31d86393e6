#pragma once

// The answers of the backup and restore routes, compact JSON, keys in this order:
//   BackupSettingsDocument  revision u64 (always 1), retentionDays u32, generations
//                           [BackupGenerationEntry], newest first
//   BackupGenerationEntry   fileName, createdAt, sizeBytes u64 (the copy's length now),
//                           sha256, schemaVersion i64, registeredUsers u64 or null
//   RestoreStagedDocument   restartRequired (always true), auditWarning bool
// The request of a generation restore is RestoreGenerationRequest (import_documents.hpp).
// Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json_document.hpp"

namespace kestrum::admin_api {

struct BackupGenerationEntry {
  std::string file_name;
  std::string created_at;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::int64_t schema_version = 0;
  std::optional<std::uint64_t> registered_users;

  friend bool operator==(const BackupGenerationEntry&, const BackupGenerationEntry&) = default;
  static const JsonDocumentType<BackupGenerationEntry>& json_type();
};

struct BackupSettingsDocument {
  std::uint64_t revision = 1;
  std::uint32_t retention_days = 90;
  std::vector<BackupGenerationEntry> generations;

  friend bool operator==(const BackupSettingsDocument&, const BackupSettingsDocument&) = default;
  static const JsonDocumentType<BackupSettingsDocument>& json_type();
};

struct RestoreStagedDocument {
  bool restart_required = true;
  bool audit_warning = false;

  friend bool operator==(const RestoreStagedDocument&, const RestoreStagedDocument&) = default;
  static const JsonDocumentType<RestoreStagedDocument>& json_type();
};

} // namespace kestrum::admin_api
