#include "import/review/staged_import.hpp"

#include <chrono>

#include "core/diagnostic_line.hpp"
#include "import/review/vantrel_import_apply.hpp"
#include "persistence/import/vantrel_selection_apply.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

void record_import_failure(const fs::path& data_root, const JsonValue& document) {
  const auto not_recorded = [](const AccountStoreError& error) {
    DiagnosticLine("KESTRUM_VANTREL_IMPORT_FAILURE_NOT_RECORDED")
        .field("error", error_text(error))
        .emit();
  };
  auto database = Database::open(data_root / kMainDatabaseFileName);
  if (!database) {
    not_recorded(database.error());
    return;
  }
  auto connection = database->open_connection();
  if (!connection) {
    not_recorded(connection.error());
    return;
  }
  const JsonValue details = JsonValue::Object{{"error", document}};
  if (auto inserted = insert_vantrel_import_audit(*connection, "vantrel-import",
                                                  AuditOutcome::Failure, details.to_json_text());
      !inserted) {
    not_recorded(inserted.error());
  }
}

} // namespace

StagedImportStep
report_staged_import(const std::expected<VantrelImportOutcome, VantrelImportApiError>& outcome,
                     const fs::path& data_root) {
  if (outcome) {
    if (std::holds_alternative<VantrelImportNotApplied>(*outcome)) {
      DiagnosticLine("KESTRUM_VANTREL_IMPORT_NOT_APPLIED").field("reason", "changed").emit();
    } else if (const auto* applied = std::get_if<VantrelImportApplied>(&*outcome)) {
      DiagnosticLine("KESTRUM_VANTREL_IMPORT_APPLIED")
          .field("backup_file", (data_root / "backups" / applied->backup_file).string())
          .emit();
    }
    return StagedImportStep::Continue;
  }
  const JsonValue document = import_api_error_document(outcome.error());
  DiagnosticLine("KESTRUM_VANTREL_IMPORT_FAILED").field("report", document.to_json_text()).emit();
  if (is_swap_unrecoverable(outcome.error())) {
    return StagedImportStep::Stop;
  }
  record_import_failure(data_root, document);
  return StagedImportStep::Continue;
}

StagedImportStep apply_staged_import_at_start(const fs::path& data_root, std::int64_t now) {
  return report_staged_import(apply_vantrel_import(data_root, now), data_root);
}

StagedImportStep apply_staged_import_at_start(const DataRootHandle& data_root) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return apply_staged_import_at_start(data_root.path(), seconds < 0 ? 0 : seconds);
}

} // namespace kestrum
