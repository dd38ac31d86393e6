/*
 * Builds the field tables for the backup list and restore answers, each once, on the first call of
 * its json_type(). BackupSettingsDocument nests BackupGenerationEntry, so a change to the entry's
 * table also changes the settings answer.
 */
#include "documents/admin_api/backup_documents.hpp"

#include "json/json_codec.hpp"

namespace kestrum::admin_api {

// Only written; should anything read them back, they are strict.

const JsonDocumentType<BackupGenerationEntry>& BackupGenerationEntry::json_type() {
  using D = BackupGenerationEntry;
  // registeredUsers is optional: a missing count is written as null, which keeps it apart from a
  // real count of 0.
  static const JsonDocumentType<D> type("BackupGenerationEntry", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::file_name>("fileName"),
                                            json_field<&D::created_at>("createdAt"),
                                            json_field<&D::size_bytes>("sizeBytes"),
                                            json_field<&D::sha256>("sha256"),
                                            json_field<&D::schema_version>("schemaVersion"),
                                            json_field<&D::registered_users>("registeredUsers"),
                                        });
  return type;
}

const JsonDocumentType<BackupSettingsDocument>& BackupSettingsDocument::json_type() {
  using D = BackupSettingsDocument;
  // The table writes generations as the vector holds them and sorts nothing, so the code that
  // fills the document must put the newest first.
  static const JsonDocumentType<D> type("BackupSettingsDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::revision>("revision"),
                                            json_field<&D::retention_days>("retentionDays"),
                                            json_field<&D::generations>("generations"),
                                        });
  return type;
}

const JsonDocumentType<RestoreStagedDocument>& RestoreStagedDocument::json_type() {
  using D = RestoreStagedDocument;
  // restart_required is already true in a fresh document, so a caller normally sets just
  // audit_warning.
  static const JsonDocumentType<D> type("RestoreStagedDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::restart_required>("restartRequired"),
                                            json_field<&D::audit_warning>("auditWarning"),
                                        });
  return type;
}

} // namespace kestrum::admin_api
