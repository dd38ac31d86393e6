/*
 * Builds the journal-mode error and renders either kind as text, in a plain form for diagnostic
 * lines and a debug form. Both forms switch on the kind, read only the field belonging to it and
 * leave a storage error's wording to the SQLite layer.
 */
#include "vwb/vwb_registry_error.hpp"

#include <utility>

#include <fmt/format.h>

namespace kestrum {

VwbRegistryError VwbRegistryError::journal_mode_refused(std::string mode) {
  VwbRegistryError error;
  // A default-built error has the kind Storage, so the kind must be set along with the mode.
  error.kind = Kind::JournalMode;
  error.journal_mode = std::move(mode);
  return error;
}

std::string error_text(const VwbRegistryError& error) {
  switch (error.kind) {
  case VwbRegistryError::Kind::JournalMode:
    return fmt::format("vwb-backup.sqlite journal mode is {}, not wal", error.journal_mode);
  case VwbRegistryError::Kind::Storage:
    return fmt::format("vwb-backup.sqlite failed: {}", error_text(error.storage));
  }
  // Reached only by a value outside the enumeration.
  return "unknown backup registry error";
}

std::string error_debug(const VwbRegistryError& error) {
  switch (error.kind) {
  case VwbRegistryError::Kind::JournalMode:
    return fmt::format("JournalMode({:?})", error.journal_mode);
  case VwbRegistryError::Kind::Storage:
    return fmt::format("Storage({})", error_debug(error.storage));
  }
  return "VwbRegistryError(?)";
}

} // namespace kestrum
