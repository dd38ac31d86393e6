#include "import/staged_import.hpp"

namespace kestrum {

StagedImportStep apply_staged_import_at_start(const DataRootHandle&) {
  return StagedImportStep::Continue;
}

} // namespace kestrum
