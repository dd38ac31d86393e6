#pragma once

// The writer's side of the share word index (share_words, beside shares). Every row the
// writer inserts into shares is indexed, and every row it deletes is unindexed, on the
// writer connection inside the round's transaction, so the index commits or rolls back
// with the rows.
//
// Indexing is queued and written in one statement at the end of the round (flush, just
// before the commit). The index buffers new terms in memory, and a statement that may
// write several rows (there are a few in every round) makes it write that buffer out as
// a segment of its own; rows indexed one by one between those statements would leave a
// segment per few rows and a merge cost that would halve publishing. The flush indexes
// the queued rows with one INSERT ... SELECT over their created_sequence range, reading
// the names back from shares: a new row's created_sequence is above every row present,
// and nothing deletes a row between its queueing and the flush (unindexing flushes
// first), so the range holds exactly the queued rows; a flush that indexes any other
// number of rows fails its step. Unindexing flushes the queue first, so a row is never
// unindexed before it was indexed, and reads the names back from shares (the index is
// external content), so it runs before the rows' delete.
//
// Each statement goes through the connection's statement cache; a SQLite failure is the
// step's ShareStepFailure ("index-share-words", "unindex-share-words"), class by
// classify_sqlite_failure with fallback transaction. Writer thread only.

#include <cstdint>
#include <expected>

#include "shares/catalogue/share_connection.hpp"
#include "shares/catalogue/share_error.hpp"

namespace kestrum {

class ShareWordIndexWriter {
public:
  // Queues the row just inserted into shares with `created_sequence`.
  void queue(std::int64_t created_sequence);

  // Indexes the queued rows and empties the queue (also on failure: the round then
  // rolls back).
  [[nodiscard]] std::expected<void, ShareStepFailure> flush(ShareConnection& connection);

  // Unindexes one row, before it is deleted; nothing for a row that does not exist.
  [[nodiscard]] std::expected<void, ShareStepFailure> unindex(ShareConnection& connection,
                                                              std::int64_t created_sequence);

  // Unindexes the session's rows up to `bound` (created_sequence), before their delete.
  [[nodiscard]] std::expected<void, ShareStepFailure>
  unindex_chunk(ShareConnection& connection, std::int64_t session_key, std::int64_t bound);

  // Forgets the queue, for a round that rolls back.
  void discard() noexcept { queued_ = 0; }

private:
  std::int64_t queued_ = 0;
  std::int64_t first_ = 0;
  std::int64_t last_ = 0;
};

} // namespace kestrum
