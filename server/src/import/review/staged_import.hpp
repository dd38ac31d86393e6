#pragma once

// The staged import at start: an import from the earlier server, reviewed and confirmed
// in the administration interface, is left in the data root as a pending request and
// applied by the next `serve` start, right after the data root is locked and before
// anything opens the main database (vantrel_import_apply.hpp). One diagnostic line
// tells what happened:
//   KESTRUM_VANTREL_IMPORT_APPLIED backup_file=<path of the pre-import backup>
//   KESTRUM_VANTREL_IMPORT_NOT_APPLIED reason=changed   (the data changed since the review)
//   KESTRUM_VANTREL_IMPORT_FAILED report=<the error document, compact JSON>
// A failure is also stored as an audit row ("admin.import.vantrel", outcome "failure",
// actor "vantrel-import", details {"error": <document>}); when that cannot be written,
//   KESTRUM_VANTREL_IMPORT_FAILURE_NOT_RECORDED error=<store error text>
// follows. Only a replacement of "main.sqlite" that could not be undone stops the start
// (no audit row is attempted then); every other failure lets the server start.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "import/review/vantrel_import_apply.hpp"
#include "persistence/data_root/data_root.hpp"

namespace kestrum {

enum class StagedImportStep : bool {
  Continue, // start-up goes on
  Stop,     // the server ends with exit code 1
};

// The clock's time in seconds judges ban expiry.
[[nodiscard]] StagedImportStep apply_staged_import_at_start(const DataRootHandle& data_root);
[[nodiscard]] StagedImportStep apply_staged_import_at_start(const std::filesystem::path& data_root,
                                                           std::int64_t now);

// The lines and the audit row for what the apply answered.
[[nodiscard]] StagedImportStep
report_staged_import(const std::expected<VantrelImportOutcome, VantrelImportApiError>& outcome,
                     const std::filesystem::path& data_root);

} // namespace kestrum
