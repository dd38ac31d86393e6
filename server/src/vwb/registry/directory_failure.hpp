#pragma once

// The line a registry step writes when the share directory cannot answer it:
// "KESTRUM_VWB_BACKUP_DEGRADED stage=<stage> error_id=directory error=<text>". Kept apart
// from the status reports so that the steps those reports read can write it too.

#include <string_view>

#include "core/diagnostic_line.hpp"

namespace kestrum {

inline void log_vwb_directory_failure(std::string_view stage, std::string_view error) {
  DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
      .field("stage", stage)
      .field("error_id", "directory")
      .field("error", error)
      .emit();
}

} // namespace kestrum
