#include "shares/writer/share_word_index.hpp"

#include "shares/catalogue/share_sql.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kIndexShareWords =
    "INSERT INTO share_words (rowid, filename) VALUES (?1, ?2)";
// The delete command needs the exact text that was indexed, which shares still holds.
constexpr std::string_view kUnindexShare =
    "INSERT INTO share_words (share_words, rowid, filename) SELECT 'delete', created_sequence, "
    "filename FROM shares WHERE created_sequence=?1";
constexpr std::string_view kUnindexChunk =
    "INSERT INTO share_words (share_words, rowid, filename) SELECT 'delete', created_sequence, "
    "filename FROM shares WHERE session_key=?1 AND created_sequence<=?2";

} // namespace

void ShareWordIndexWriter::queue(std::int64_t created_sequence, std::string_view file_name) {
  queued_.emplace_back(created_sequence, std::string(file_name));
}

std::expected<void, ShareStepFailure> ShareWordIndexWriter::flush(ShareConnection& connection) {
  auto queued = std::move(queued_);
  queued_.clear();
  for (const auto& [created_sequence, file_name] : queued) {
    if (auto indexed = share_execute(connection, "index-share-words", kIndexShareWords,
                                     created_sequence, file_name);
        !indexed) {
      return indexed;
    }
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
