#include "shares/writer/share_word_index.hpp"

#include <algorithm>

#include "shares/catalogue/share_sql.hpp"

namespace kestrum {
namespace {

// The rows inserted since the last flush: ?1 the first, ?2 the last created_sequence.
constexpr std::string_view kIndexShareRange =
    "INSERT INTO share_words (rowid, filename) SELECT created_sequence, filename FROM shares "
    "WHERE created_sequence BETWEEN ?1 AND ?2";
// The delete command needs the exact text that was indexed, which shares still holds.
constexpr std::string_view kUnindexShare =
    "INSERT INTO share_words (share_words, rowid, filename) SELECT 'delete', created_sequence, "
    "filename FROM shares WHERE created_sequence=?1";
constexpr std::string_view kUnindexChunk =
    "INSERT INTO share_words (share_words, rowid, filename) SELECT 'delete', created_sequence, "
    "filename FROM shares WHERE session_key=?1 AND created_sequence<=?2";
// ?1 the first row of shares that the index does not hold yet.
constexpr std::string_view kRecordBacklog =
    "INSERT OR REPLACE INTO share_index_backlog (singleton_id, first_sequence) VALUES (1, ?1)";
constexpr std::string_view kClearBacklog = "DELETE FROM share_index_backlog";

} // namespace

void ShareWordIndexWriter::queue(std::int64_t created_sequence) {
  if (queued_ == 0) {
    first_ = created_sequence;
    last_ = created_sequence;
  } else {
    first_ = std::min(first_, created_sequence);
    last_ = std::max(last_, created_sequence);
  }
  ++queued_;
  if (created_sequence <= indexed_high_) {
    reuses_indexed_ = true;
  }
}

std::expected<void, ShareStepFailure> ShareWordIndexWriter::finish_round(ShareConnection& connection,
                                                                        ShareIndexTiming timing) {
  if (queued_ > 0 && (timing == ShareIndexTiming::WithRound || reuses_indexed_ ||
                      queued_ >= kShareWordBacklogRows)) {
    if (auto flushed = flush(connection); !flushed) {
      return flushed;
    }
  }
  if (queued_ == 0) {
    if (!recorded_first_) {
      return {};
    }
    recorded_first_.reset();
    return share_execute(connection, "record-index-backlog", kClearBacklog);
  }
  if (recorded_first_ == first_) {
    return {};
  }
  recorded_first_ = first_;
  return share_execute(connection, "record-index-backlog", kRecordBacklog, first_);
}

std::expected<void, ShareStepFailure> ShareWordIndexWriter::flush(ShareConnection& connection) {
  const std::int64_t queued = queued_;
  queued_ = 0;
  reuses_indexed_ = false;
  if (queued == 0) {
    return {};
  }
  indexed_high_ = std::max(indexed_high_, last_);
  const auto indexed =
      share_execute_counted(connection, "index-share-words", kIndexShareRange, first_, last_);
  if (!indexed) {
    return std::unexpected(indexed.error());
  }
  // The range holds exactly the queued rows (see the header); anything else would index
  // a row twice or miss one, so the round fails instead.
  if (*indexed != queued) {
    return std::unexpected(share_check_failure("index-share-words"));
  }
  return {};
}

std::expected<void, ShareStepFailure> ShareWordIndexWriter::unindex(ShareConnection& connection,
                                                                    std::int64_t created_sequence) {
  if (auto flushed = flush(connection); !flushed) {
    return flushed;
  }
  return share_execute(connection, "unindex-share-words", kUnindexShare, created_sequence);
}

std::expected<void, ShareStepFailure>
ShareWordIndexWriter::unindex_chunk(ShareConnection& connection, std::int64_t session_key,
                                    std::int64_t bound) {
  if (auto flushed = flush(connection); !flushed) {
    return flushed;
  }
  return share_execute(connection, "unindex-share-words", kUnindexChunk, session_key, bound);
}

} // namespace kestrum
