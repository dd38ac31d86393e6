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
}

std::expected<void, ShareStepFailure> ShareWordIndexWriter::flush(ShareConnection& connection) {
  const std::int64_t queued = queued_;
  queued_ = 0;
  if (queued == 0) {
    return {};
  }
  if (auto indexed = share_execute(connection, "index-share-words", kIndexShareRange, first_, last_);
      !indexed) {
    return indexed;
  }
  // The range holds exactly the queued rows (see the header); anything else would index
  // a row twice or miss one, so the round fails instead.
  if (connection.connection().changes() != queued) {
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
