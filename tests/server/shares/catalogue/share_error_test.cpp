// Share errors: the class of a SQLite failure, the ids and texts of each kind, and what
// a writer reply means to its sender.

#include "shares/catalogue/share_error.hpp"

#include <string>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "shares/runtime/share_submission.hpp"

namespace kestrum {
namespace {

using Class = ShareStorageFailureClass;

// SQLite packs an extended code as the primary code in the low byte plus a detail above it.
// SQLITE_IOERR_SHORT_READ is 522, and 522 & 0xff gives 10, which is SQLITE_IOERR, so it is classed
// with plain I/O failures. The table mixes both forms to keep that reduction in place.
TEST(ShareError, ClassifiesSqliteFailuresByPrimaryCode) {
  const std::pair<int, Class> cases[] = {
      {SQLITE_FULL, Class::SqliteFull},     {SQLITE_PERM, Class::Io},
      {SQLITE_READONLY_DBMOVED, Class::Io}, {SQLITE_IOERR_SHORT_READ, Class::Io},
      {SQLITE_CANTOPEN, Class::Io},         {SQLITE_CORRUPT, Class::Integrity},
      {SQLITE_NOTADB, Class::Integrity},    {SQLITE_CONSTRAINT_CHECK, Class::Commit},
      {SQLITE_BUSY, Class::Commit},         {SQLITE_INTERRUPT, Class::Commit},
  };
  for (const auto& [code, expected] : cases) {
    // Commit is the fallback handed in here, so a row that expects another class proves that the
    // code itself decided the result.
    EXPECT_EQ(classify_sqlite_failure(SqliteError::from_sqlite(code, ""), Class::Commit), expected)
        << code;
  }
  // A failure SQLite did not report takes the fallback.
  EXPECT_EQ(
      classify_sqlite_failure(SqliteError::of_kind(SqliteError::Kind::NoRows), Class::Transaction),
      Class::Transaction);
}

TEST(ShareError, IdsAndTexts) {
  struct IdAndText {
    ShareError error;
    std::string id;
    std::string text;
  };
  // A storage failure builds its id from the class alone, while its text names both the step and
  // the class. Temporary I/O keeps one id for every operation and puts only the operation into the
  // text, not the system's own message.
  const IdAndText cases[] = {
      {ShareError(ShareError::Kind::SessionStale), "share-session-stale",
       "the share command session generation is stale or revoked"},
      {ShareError(ShareError::Kind::WriterQueueClosed), "share-writer-queue-closed",
       "the bounded share writer queue is closed"},
      {ShareError(ShareError::Kind::FeatureUnavailable), "share-feature-unavailable",
       "the share feature has no remaining session cleanup capacity"},
      {ShareError(ShareError::Kind::WriterTaskFailed), "share-writer-task-failed",
       "the share writer task terminated unexpectedly"},
      {ShareError(ShareError::Kind::StorageClosed), "share-storage-closed",
       "the share storage is closed for shutdown"},
      {ShareError(ShareStepFailure{"promote-chunk", Class::Integrity}), "share-storage-integrity",
       "share storage failed during promote-chunk (Integrity)"},
      {ShareError(ShareStepFailure{"submit-unhealthy", Class::WriterStopped}),
       "share-storage-writer-stopped",
       "share storage failed during submit-unhealthy (WriterStopped)"},
      {ShareError::temp_io("create-share-temp-root",
                           std::make_error_code(std::errc::not_a_directory)),
       "share-temp-io", "share temporary storage I/O failed during create-share-temp-root"},
  };
  for (const IdAndText& c : cases) {
    EXPECT_EQ(share_error_id(c.error), c.id);
    EXPECT_EQ(error_text(c.error), c.text);
  }
  // The debug form is separate from the user text: it quotes the step and prints the class by
  // name.
  EXPECT_EQ(error_debug(ShareError(ShareStepFailure{"write-listing", Class::Io})),
            "Storage { step: \"write-listing\", class: Io }");
}

TEST(ShareError, WhatAWriterReplyMeans) {
  using Reply = ShareWriterReply;
  // Applied is the one reply kind here that gives success; the others have to come out as errors.
  EXPECT_TRUE(share_reply_result(Reply{Reply::Kind::Applied, {}}));
  EXPECT_EQ(share_reply_result(Reply{Reply::Kind::Stale, {}}).error(),
            ShareError(ShareError::Kind::SessionStale));
  const ShareStepFailure failure{"promote-chunk", Class::Integrity};
  // The failure must pass through unchanged, so the sender learns the same step and class that the
  // writer recorded.
  EXPECT_EQ(share_reply_result(Reply{Reply::Kind::Failed, failure}).error(), ShareError(failure));
  // An empty optional stands for a writer that went away without answering, which the sender sees
  // as a closed queue rather than as success.
  EXPECT_EQ(share_reply_result(std::nullopt).error(),
            ShareError(ShareError::Kind::WriterQueueClosed))
      << "a reply channel closed unanswered";
}

} // namespace
} // namespace kestrum
