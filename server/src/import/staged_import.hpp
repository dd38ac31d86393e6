#pragma once

// The staged import at start: an import from the earlier server, reviewed and confirmed
// in the administration interface, is left in the data root as a pending request and
// applied by the next `serve` start, right after the data root is locked and before
// anything opens the main database.
//
// Nothing can stage an import yet (the administration import routes come with the
// import feature), so there is never a pending request and start-up always continues;
// applying one joins this step there.

#include "persistence/data_root.hpp"

namespace kestrum {

enum class StagedImportStep : bool {
  Continue, // start-up goes on
  Stop,     // the server ends with exit code 1
};

// Applies a pending import request in the opened data root and reports it on standard
// error. Blocking (file and database I/O).
[[nodiscard]] StagedImportStep apply_staged_import_at_start(const DataRootHandle& data_root);

} // namespace kestrum
