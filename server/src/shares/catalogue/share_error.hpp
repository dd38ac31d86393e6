#pragma once

// The errors of the share feature.
//
// ShareStepFailure is what one failing step of the share catalogue returns: the step's
// kebab-case id (a constant text such as "write-listing", "commit-batch", "open-writer";
// the view points at static text) and a failure class. The catalogue's opening steps,
// its reader queries, the writer's statements and batch all report through it.
//
// The failure class is ShareStorageErrorKind (share_storage_state.hpp), one byte: 0
// sqlite-full, 1 io, 2 transaction, 3 commit, 4 writer-stopped, 5 schema, 6 integrity.
// Health cells hold 7 for healthy (kShareHealthyClass); 7 is never reported.
//
// classify_sqlite_failure gives a SQLite failure its class by the primary result code:
//   SQLITE_FULL                                               -> sqlite-full
//   SQLITE_PERM, SQLITE_READONLY, SQLITE_IOERR, SQLITE_CANTOPEN -> io
//   SQLITE_CORRUPT, SQLITE_NOTADB                             -> integrity
//   any other code, and every failure that SQLite did not report (no row where one was
//   expected, a value of the wrong type)                      -> the step's fallback
// The fallback is transaction for the writer's statements and the reader queries unless
// a step names another.
//
// ShareError is what leaves the share feature, a struct with a `kind` and the fields of
// that kind: the catalogue, the writer's answers and every operation of the share runtime
// (root removal and attachment, the root pick, the takeover answer, the hold expiry)
// report this one error, with the texts of this one table, rather than an error of
// their own. Its id (share_error_id) is a constant text used as the error_id of
// diagnostic lines and as the status that waiting sessions receive:
//   SessionStale        "share-session-stale"        the session is not current
//   WriterQueueClosed   "share-writer-queue-closed"  the writer's queue is closed, or a
//                                                    reply channel closed unanswered
//   FeatureUnavailable  "share-feature-unavailable"  a share batch without its session's
//                                                    spool guard
//   WriterTaskFailed    "share-writer-task-failed"   a share task ended abnormally, or
//                                                    the writer before its report
//   StorageClosed       "share-storage-closed"       the catalogue is closed for shutdown
//   Storage             the id of its class          a failed storage step: `step`,
//                       ("share-storage-io", ...)    `failure_class`
//   TempIo              "share-temp-io"              the run's share directory could not
//                                                    be made: `step`, `os_error`
// Pure values; thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "persistence/sqlite/sqlite.hpp"
#include "shares/catalogue/share_storage_state.hpp"

namespace kestrum {

using ShareStorageFailureClass = ShareStorageErrorKind;

// The class byte a health cell holds while healthy.
inline constexpr std::uint8_t kShareHealthyClass = 7;

[[nodiscard]] constexpr std::uint8_t share_class_byte(ShareStorageFailureClass failure) noexcept {
  return static_cast<std::uint8_t>(failure);
}

struct ShareStepFailure {
  std::string_view step;
  ShareStorageFailureClass failure_class = ShareStorageFailureClass::Transaction;

  friend bool operator==(const ShareStepFailure&, const ShareStepFailure&) = default;
};

[[nodiscard]] ShareStorageFailureClass
classify_sqlite_failure(const SqliteError& error, ShareStorageFailureClass fallback) noexcept;

// The failure of `step` caused by `error`, classed with `fallback`.
[[nodiscard]] ShareStepFailure share_sqlite_failure(
    std::string_view step, const SqliteError& error,
    ShareStorageFailureClass fallback = ShareStorageFailureClass::Transaction) noexcept;

// A failure found by a step's own check: class transaction unless named.
[[nodiscard]] constexpr ShareStepFailure share_check_failure(
    std::string_view step,
    ShareStorageFailureClass failure_class = ShareStorageFailureClass::Transaction) noexcept {
  return ShareStepFailure{step, failure_class};
}

struct ShareError {
  enum class Kind : std::uint8_t {
    SessionStale = 0,
    WriterQueueClosed = 1,
    FeatureUnavailable = 2,
    WriterTaskFailed = 3,
    StorageClosed = 4,
    Storage = 5,
    TempIo = 6,
  };

  Kind kind = Kind::WriterTaskFailed;
  std::string_view step;                                                          // Storage, TempIo
  ShareStorageFailureClass failure_class = ShareStorageFailureClass::Transaction; // Storage
  std::error_code os_error;                                                       // TempIo

  ShareError() = default;
  explicit ShareError(Kind error_kind) : kind(error_kind) {}
  // A failed storage step leaves the feature as the Storage kind.
  ShareError(ShareStepFailure failure) // NOLINT(google-explicit-constructor)
      : kind(Kind::Storage), step(failure.step), failure_class(failure.failure_class) {}

  [[nodiscard]] static ShareError temp_io(std::string_view failed_step, std::error_code error) {
    ShareError made(Kind::TempIo);
    made.step = failed_step;
    made.os_error = error;
    return made;
  }

  friend bool operator==(const ShareError&, const ShareError&) = default;
};

// The constant id of the table above.
[[nodiscard]] std::string_view share_error_id(const ShareError& error) noexcept;

// The kind's sentence; for Storage "share storage failed during <step> (<ClassName>)",
// for TempIo "share temporary storage I/O failed during <step>".
[[nodiscard]] std::string error_text(const ShareError& error);
// The kind's name with its fields, e.g. `Storage { step: "write-listing", class: Io }`.
[[nodiscard]] std::string error_debug(const ShareError& error);

// The class name the display texts use: "SqliteFull", "Io", ... "Integrity".
[[nodiscard]] std::string_view share_failure_class_name(ShareStorageFailureClass failure) noexcept;

} // namespace kestrum
