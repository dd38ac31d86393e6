#pragma once

// The writer's side of the share word index (share_words, beside shares). Every row the
// writer inserts into shares is indexed, and every row it deletes is unindexed, on the
// writer connection inside a round's transaction, so the index commits or rolls back
// with the rows.
//
// Indexing is queued and written in one statement at the end of a round (flush, just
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
// A round that another round follows at once may leave its queue for a later round
// (finish_round), so that the index writes fewer, larger segments, which cost far less
// to merge: the queue is then the backlog, always the rows at the top of shares, and the
// backlog row of share_index_backlog (share_catalogue_statements.hpp) names its first
// row in the same transaction, so a reader's watermark stops below every row that is not
// indexed yet and the index and the scan of a search see the same rows. The backlog is
// indexed by the first round that ends with nothing else waiting, by the round that
// brings it to kShareWordBacklogRows rows, and by a round whose new rows take numbers at
// or below a row indexed before (rows at the top deleted meanwhile), which a reader's
// watermark may already cover.
//
// The writer copies this state before a round and puts the copy back when the round
// rolls back, so a failed round loses no row of the backlog and indexes none twice.
//
// Each statement goes through the connection's statement cache; a SQLite failure is the
// step's ShareStepFailure ("index-share-words", "unindex-share-words", "record-index-
// backlog"), class by classify_sqlite_failure with fallback transaction. Writer thread
// only.

#include <cstdint>
#include <expected>
#include <optional>

#include "shares/catalogue/share_connection.hpp"
#include "shares/catalogue/share_error.hpp"

namespace kestrum {

// The backlog at which a round indexes it whatever follows: about sixteen rounds of new
// files, a segment the index's automatic merges leave alone until sixteen like it wait.
inline constexpr std::int64_t kShareWordBacklogRows = 16384;

// When a round writes its queued rows into the index.
enum class ShareIndexTiming {
  WithRound, // before the round's commit
  MayWait,   // another round follows at once: the rows may wait for a later round
};

class ShareWordIndexWriter {
public:
  // Queues the row just inserted into shares with `created_sequence`.
  void queue(std::int64_t created_sequence);

  // The round's last index step, just before its commit: indexes the queue, or, when
  // `timing` lets it wait (see the header), records the backlog's first row instead.
  [[nodiscard]] std::expected<void, ShareStepFailure> finish_round(ShareConnection& connection,
                                                                   ShareIndexTiming timing);

  // Unindexes one row, before it is deleted; nothing for a row that does not exist.
  [[nodiscard]] std::expected<void, ShareStepFailure> unindex(ShareConnection& connection,
                                                              std::int64_t created_sequence);

  // Unindexes the session's rows up to `bound` (created_sequence), before their delete.
  [[nodiscard]] std::expected<void, ShareStepFailure>
  unindex_chunk(ShareConnection& connection, std::int64_t session_key, std::int64_t bound);

  // Rows committed to shares but not to the index yet.
  [[nodiscard]] bool has_backlog() const noexcept { return queued_ > 0; }

private:
  // Indexes the queued rows and empties the queue.
  [[nodiscard]] std::expected<void, ShareStepFailure> flush(ShareConnection& connection);

  std::int64_t queued_ = 0;
  std::int64_t first_ = 0;
  std::int64_t last_ = 0;
  std::int64_t indexed_high_ = 0;               // the highest created_sequence ever indexed
  bool reuses_indexed_ = false;                 // a queued row is at or below indexed_high_
  std::optional<std::int64_t> recorded_first_;  // the backlog row as the transaction has it
};

} // namespace kestrum
