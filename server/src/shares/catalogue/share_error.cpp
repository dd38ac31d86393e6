/*
 * Turns share errors into the texts and classes that leave the share feature. A failing SQLite
 * call goes through share_sqlite_failure, which pairs the step name with a class from
 * classify_sqlite_failure; once that pair has become a ShareError, the id, sentence and debug
 * functions render it. They look up one table by the kind's number and, for kinds that carry
 * fields, append the step and the class or system error. Nothing here keeps state, so calls may
 * come in any order.
 */
#include "shares/catalogue/share_error.hpp"

#include <sqlite3.h>

namespace kestrum {
namespace {

struct ShareErrorTexts {
  std::string_view id;
  std::string_view text;
  std::string_view debug;
};

// Indexed by the kind's number; Storage takes its id from its class.
constexpr ShareErrorTexts kShareErrorTexts[] = {
    {"share-session-stale", "the share command session generation is stale or revoked",
     "SessionStale"},
    {"share-writer-queue-closed", "the bounded share writer queue is closed", "WriterQueueClosed"},
    {"share-feature-unavailable", "the share feature has no remaining session cleanup capacity",
     "FeatureUnavailable"},
    {"share-writer-task-failed", "the share writer task terminated unexpectedly",
     "WriterTaskFailed"},
    {"share-storage-closed", "the share storage is closed for shutdown", "StorageClosed"},
    {"", "share storage failed during ", "Storage"},
    {"share-temp-io", "share temporary storage I/O failed during ", "TempIo"},
};

// A number past the end of the table gets the WriterTaskFailed row, the same kind a
// default-constructed ShareError has, so a stray value never reads outside the array. The rows
// must stay in the order of the Kind values: a new kind needs its row at its own number.
const ShareErrorTexts& texts_of(ShareError::Kind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  return index < std::size(kShareErrorTexts)
             ? kShareErrorTexts[index]
             : kShareErrorTexts[static_cast<std::size_t>(ShareError::Kind::WriterTaskFailed)];
}

} // namespace

ShareStorageFailureClass classify_sqlite_failure(const SqliteError& error,
                                                 ShareStorageFailureClass fallback) noexcept {
  if (error.kind != SqliteError::Kind::Sqlite) {
    return fallback;
  }
  // SQLite keeps the primary code in the low byte of an extended code. SQLITE_IOERR_READ, for
  // example, is 266, and 266 & 0xff is 10, SQLITE_IOERR; without the mask it would miss its case
  // and get the fallback.
  switch (error.code & 0xff) {
  case SQLITE_FULL:
    return ShareStorageFailureClass::SqliteFull;
  case SQLITE_PERM:
  case SQLITE_READONLY:
  case SQLITE_IOERR:
  case SQLITE_CANTOPEN:
    return ShareStorageFailureClass::Io;
  case SQLITE_CORRUPT:
  case SQLITE_NOTADB:
    return ShareStorageFailureClass::Integrity;
  default:
    return fallback;
  }
}

ShareStepFailure share_sqlite_failure(std::string_view step, const SqliteError& error,
                                      ShareStorageFailureClass fallback) noexcept {
  return ShareStepFailure{step, classify_sqlite_failure(error, fallback)};
}

std::string_view share_failure_class_name(ShareStorageFailureClass failure) noexcept {
  switch (failure) {
  case ShareStorageFailureClass::SqliteFull:
    return "SqliteFull";
  case ShareStorageFailureClass::Io:
    return "Io";
  case ShareStorageFailureClass::Transaction:
    return "Transaction";
  case ShareStorageFailureClass::Commit:
    return "Commit";
  case ShareStorageFailureClass::WriterStopped:
    return "WriterStopped";
  case ShareStorageFailureClass::Schema:
    return "Schema";
  case ShareStorageFailureClass::Integrity:
    return "Integrity";
  }
  // Reached when the value matches no enumerator, for instance the healthy byte 7 cast to the
  // enum.
  return "Transaction";
}

std::string_view share_error_id(const ShareError& error) noexcept {
  if (error.kind == ShareError::Kind::Storage) {
    return share_storage_error_id(error.failure_class);
  }
  return texts_of(error.kind).id;
}

// The table text for Storage and TempIo ends in "during " with its trailing space, so the step can
// follow directly: step "write-listing" with class Io gives "share storage failed during
// write-listing (Io)".
std::string error_text(const ShareError& error) {
  const ShareErrorTexts& texts = texts_of(error.kind);
  std::string text(texts.text);
  switch (error.kind) {
  case ShareError::Kind::Storage:
    text.append(error.step);
    text.append(" (");
    text.append(share_failure_class_name(error.failure_class));
    text.push_back(')');
    break;
  case ShareError::Kind::TempIo:
    text.append(error.step);
    break;
  default:
    break;
  }
  return text;
}

std::string error_debug(const ShareError& error) {
  std::string debug(texts_of(error.kind).debug);
  switch (error.kind) {
  case ShareError::Kind::Storage:
    debug.append(" { step: \"");
    debug.append(error.step);
    debug.append("\", class: ");
    debug.append(share_failure_class_name(error.failure_class));
    debug.append(" }");
    break;
  case ShareError::Kind::TempIo:
    debug.append(" { step: \"");
    debug.append(error.step);
    debug.append("\", error: \"");
    debug.append(error.os_error.message());
    debug.append("\" }");
    break;
  default:
    break;
  }
  return debug;
}

} // namespace kestrum
