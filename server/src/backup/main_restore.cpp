#include "backup/main_restore.hpp"

namespace kestrum {

MainRestoreOutcome replace_main_database(const std::filesystem::path&) {
  return MainRestoreNothingStaged{};
}

} // namespace kestrum
