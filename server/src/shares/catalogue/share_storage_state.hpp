#pragma once

// The share storage's state as the service watches it: healthy, or out of service
// because of one failure kind. The service start creates the watch value healthy; the
// share runtime sets it when its storage fails (a storage out of service stays so for
// the run), and the share storage failure handler (startup_spawners.hpp) reports it.
//
// The kinds, in their stored order (the share storage health byte holds 0 to 6 for
// them and 7 for healthy), with the error id each is reported under.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum {

enum class ShareStorageErrorKind : std::uint8_t {
  SqliteFull = 0,    // "share-storage-sqlite-full"
  Io = 1,            // "share-storage-io"
  Transaction = 2,   // "share-storage-transaction"
  Commit = 3,        // "share-storage-commit"
  WriterStopped = 4, // "share-storage-writer-stopped"
  Schema = 5,        // "share-storage-schema"
  Integrity = 6,     // "share-storage-integrity"
};

// None: healthy.
using ShareStorageState = std::optional<ShareStorageErrorKind>;

[[nodiscard]] constexpr std::string_view share_storage_error_id(ShareStorageErrorKind kind) noexcept {
  switch (kind) {
  case ShareStorageErrorKind::SqliteFull:
    return "share-storage-sqlite-full";
  case ShareStorageErrorKind::Io:
    return "share-storage-io";
  case ShareStorageErrorKind::Transaction:
    return "share-storage-transaction";
  case ShareStorageErrorKind::Commit:
    return "share-storage-commit";
  case ShareStorageErrorKind::WriterStopped:
    return "share-storage-writer-stopped";
  case ShareStorageErrorKind::Schema:
    return "share-storage-schema";
  case ShareStorageErrorKind::Integrity:
    return "share-storage-integrity";
  }
  return "share-storage-io";
}

} // namespace kestrum
