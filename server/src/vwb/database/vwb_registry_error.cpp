/*
 * Builds registry errors and renders them in three forms: a sentence, a compact debug form and a
 * short fixed id. The kind decides which other field carries meaning, so each factory sets the
 * kind together with the detail that belongs to it, and each renderer switches on the kind before
 * reading that detail.
 */
#include "vwb/database/vwb_registry_error.hpp"

#include <utility>

#include <fmt/format.h>

namespace kestrum {

VwbRegistryError VwbRegistryError::unknown_version(std::int64_t version) {
  VwbRegistryError error;
  error.kind = Kind::UnknownVersion;
  error.version = version;
  return error;
}

VwbRegistryError VwbRegistryError::journal_mode_refused(std::string mode) {
  VwbRegistryError error;
  error.kind = Kind::JournalMode;
  error.journal_mode = std::move(mode);
  return error;
}

VwbRegistryError VwbRegistryError::random_failed() {
  VwbRegistryError error;
  error.kind = Kind::Random;
  return error;
}

std::string error_text(const VwbRegistryError& error) {
  switch (error.kind) {
  case VwbRegistryError::Kind::UnknownVersion:
    return fmt::format("vwb-backup.sqlite has an unknown schema version {}", error.version);
  case VwbRegistryError::Kind::JournalMode:
    return fmt::format("vwb-backup.sqlite journal mode is {}, not wal", error.journal_mode);
  case VwbRegistryError::Kind::Random:
    return "random source failed";
  case VwbRegistryError::Kind::Storage:
    // This calls the overload for the wrapped storage error, so the underlying cause is appended
    // to the sentence.
    return fmt::format("vwb-backup.sqlite failed: {}", error_text(error.storage));
  }
  // Reached only if kind holds a value that no case lists.
  return "unknown backup registry error";
}

std::string error_debug(const VwbRegistryError& error) {
  switch (error.kind) {
  case VwbRegistryError::Kind::UnknownVersion:
    return fmt::format("UnknownVersion({})", error.version);
  case VwbRegistryError::Kind::JournalMode:
    // The :? format quotes and escapes the text, so mode delete prints as JournalMode("delete").
    return fmt::format("JournalMode({:?})", error.journal_mode);
  case VwbRegistryError::Kind::Random:
    return "Random";
  case VwbRegistryError::Kind::Storage:
    return fmt::format("Storage({})", error_debug(error.storage));
  }
  return "VwbRegistryError(?)";
}

// The views point at string literals, so they stay valid after the error is gone.
std::string_view error_id(const VwbRegistryError& error) noexcept {
  switch (error.kind) {
  case VwbRegistryError::Kind::UnknownVersion:
    return "unknown-version";
  case VwbRegistryError::Kind::JournalMode:
    return "journal-mode";
  case VwbRegistryError::Kind::Random:
    return "random";
  case VwbRegistryError::Kind::Storage:
    return "sqlite";
  }
  // A kind outside the cases shares the storage id, so the result is never empty.
  return "sqlite";
}

} // namespace kestrum
