/*
 * Runs the small SQL steps with which the share writer looks up a session, removes its rows chunk
 * by chunk, probes one file and clears a root. A bound from find_chunk_bound limits the counting
 * and deleting steps, and duplicates have to be counted before the delete takes their rows away.
 * None of the statements here begins or commits a transaction, so grouping the steps is up to the
 * caller. Failures come back as the ShareStepFailure of the step that failed.
 */
#include "shares/writer/share_batch_statements.hpp"

#include <limits>

#include "shares/catalogue/share_identity.hpp"
#include "shares/catalogue/share_sql.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kSelectSessionKey =
    "SELECT session_key FROM share_sessions WHERE session_instance=?1 AND session_generation=?2";
// OFFSET is the chunk size less one, so the row found is the chunk's last. With a chunk size of 2
// and sequences 10, 11 and 15 after the cursor, the bound is 11. The cursor is ?3 and the offset
// ?2, the order in which find_chunk_bound passes them.
constexpr std::string_view kFindChunkBound =
    "SELECT created_sequence FROM shares WHERE session_key=?1 AND created_sequence>?3 ORDER BY "
    "created_sequence LIMIT 1 OFFSET ?2";
constexpr std::string_view kProbeSiblings =
    "SELECT EXISTS(SELECT 1 FROM share_sessions WHERE owner_key=?1 AND session_key<>?2)";
// SUM over no rows is NULL, which COALESCE turns into 0. Duplicates that are not counted add
// neither to the files nor to the bytes.
constexpr std::string_view kCountChunkDuplicates =
    "SELECT COALESCE(SUM(counted), 0), COALESCE(SUM(CASE WHEN counted=1 THEN size ELSE 0 END), "
    "0) FROM shares WHERE session_key=?1 AND created_sequence<=?2 AND duplicate=1";
constexpr std::string_view kDeleteChunkReturning =
    "DELETE FROM shares WHERE session_key=?1 AND created_sequence<=?2 RETURNING filename, size";
// There is no lower limit: rows at or below the cursor given to find_chunk_bound go too if they
// are still there.
constexpr std::string_view kDeleteChunk =
    "DELETE FROM shares WHERE session_key=?1 AND created_sequence<=?2";
constexpr std::string_view kSessionRowsRemain =
    "SELECT EXISTS(SELECT 1 FROM shares WHERE session_key=?1)";
constexpr std::string_view kDeleteSessionRow = "DELETE FROM share_sessions WHERE session_key=?1";
// The hash narrows the lookup and the filename comparison decides, so two names with the same hash
// are still told apart.
constexpr std::string_view kProbeShareRow =
    "SELECT created_sequence, counted, size, duplicate FROM shares WHERE session_key=?1 AND "
    "filename_hash=?2 AND filename=?3";
constexpr std::string_view kClearRoot =
    "UPDATE shares SET root=NULL WHERE session_key=?1 AND root=?2";

} // namespace

// Instance and generation must both match, so a handle with another generation of the same
// instance finds nothing. No row is an empty optional, not a failure.
std::expected<std::optional<std::int64_t>, ShareStepFailure>
select_session_key(ShareConnection& connection, const SessionHandle& session) {
  const ShareGenerationBytes generation = share_generation_bytes(session.generation);
  return share_query_optional_int64(connection, "select-session-key", kSelectSessionKey,
                                    as_blob(share_instance_bytes(session.id)),
                                    as_blob(generation.view()));
}

std::expected<std::int64_t, ShareStepFailure>
find_chunk_bound(ShareConnection& connection, std::int64_t session_key, std::int64_t cursor) {
  auto bound = share_query_optional_int64(connection, "chunk-bound", kFindChunkBound, session_key,
                                          kShareChunkRows - 1, cursor);
  if (!bound) {
    return std::unexpected(bound.error());
  }
  // No row at the offset means that less than a full chunk is left after the cursor; the largest
  // value then makes "<= bound" take all of the rest.
  return bound->value_or(std::numeric_limits<std::int64_t>::max());
}

std::expected<bool, ShareStepFailure>
probe_siblings(ShareConnection& connection, std::string_view owner_key, std::int64_t session_key) {
  auto exists = share_query_int64(connection, "probe-siblings", kProbeSiblings, as_blob(owner_key),
                                  session_key);
  if (!exists) {
    return std::unexpected(exists.error());
  }
  return *exists != 0;
}

std::expected<ShareChunkDuplicates, ShareStepFailure>
count_chunk_duplicates(ShareConnection& connection, std::int64_t session_key, std::int64_t bound) {
  constexpr std::string_view kStep = "chunk-duplicates";
  auto statement = share_query_row(connection, kStep, kCountChunkDuplicates, session_key, bound);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  ShareChunkDuplicates duplicates;
  if (auto read = share_read_integers(*statement, kStep, {&duplicates.files, &duplicates.bytes});
      !read) {
    return std::unexpected(read.error());
  }
  return duplicates;
}

std::expected<std::vector<ShareDeletedRow>, ShareStepFailure>
delete_chunk_returning(ShareConnection& connection, ShareWordIndexWriter& words,
                       std::int64_t session_key, std::int64_t bound) {
  constexpr std::string_view kStep = "remove-chunk";
  // The word index is handled first, while the rows of the chunk still exist, and a failure here
  // returns before any of them is deleted.
  if (auto unindexed = words.unindex_chunk(connection, session_key, bound); !unindexed) {
    return std::unexpected(unindexed.error());
  }
  auto statement = share_prepare(connection, kStep, kDeleteChunkReturning, session_key, bound);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  // A failure while reading drops the names gathered so far, although SQLite has by then already
  // deleted rows; an error here does not mean that nothing changed.
  std::vector<ShareDeletedRow> rows;
  auto each = share_each_row(
      *statement, kStep, [&](CachedStatement& row) -> std::expected<void, ShareStepFailure> {
        auto name = share_read(row, kStep, &Statement::read_text, 0);
        if (!name) {
          return std::unexpected(name.error());
        }
        auto size = share_read(row, kStep, &Statement::read_int64, 1);
        if (!size) {
          return std::unexpected(size.error());
        }
        rows.push_back(ShareDeletedRow{std::move(*name), *size});
        return {};
      });
  if (!each) {
    return std::unexpected(each.error());
  }
  return rows;
}

std::expected<void, ShareStepFailure> delete_chunk(ShareConnection& connection,
                                                   ShareWordIndexWriter& words,
                                                   std::int64_t session_key, std::int64_t bound) {
  if (auto unindexed = words.unindex_chunk(connection, session_key, bound); !unindexed) {
    return unindexed;
  }
  return share_execute(connection, "remove-chunk", kDeleteChunk, session_key, bound);
}

std::expected<bool, ShareStepFailure>
session_rows_remain(ShareConnection& connection, std::string_view step, std::int64_t session_key) {
  auto exists = share_query_int64(connection, step, kSessionRowsRemain, session_key);
  if (!exists) {
    return std::unexpected(exists.error());
  }
  return *exists != 0;
}

// Succeeds as well when no row has this key, and does not check for shares that still belong to
// the session; session_rows_remain answers that.
std::expected<void, ShareStepFailure>
delete_session_row(ShareConnection& connection, std::string_view step, std::int64_t session_key) {
  return share_execute(connection, step, kDeleteSessionRow, session_key);
}

std::expected<std::optional<ShareRowProbe>, ShareStepFailure>
probe_share_row(ShareConnection& connection, std::string_view step, std::int64_t session_key,
                std::string_view file_name) {
  auto statement = share_query_optional_row(connection, step, kProbeShareRow, session_key,
                                            share_filename_key(file_name), file_name);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  // Tells an absent file from a failed query: the outer result is a success that holds an empty
  // optional.
  if (!*statement) {
    return std::optional<ShareRowProbe>();
  }
  ShareRowProbe row;
  if (auto read = share_read_integers(
          **statement, step, {&row.created_sequence, &row.counted, &row.size, &row.duplicate});
      !read) {
    return std::unexpected(read.error());
  }
  return std::optional<ShareRowProbe>(row);
}

// True when at least one row was changed. Repeating the call for the same root gives false,
// because the cleared rows now hold NULL, which root=?2 does not match.
std::expected<bool, ShareStepFailure> clear_root(ShareConnection& connection,
                                                 std::int64_t session_key, const ShareRoot& root) {
  const std::string_view bytes(reinterpret_cast<const char*>(root.data()), root.size());
  const auto cleared =
      share_execute_counted(connection, "remove-root", kClearRoot, session_key, as_blob(bytes));
  if (!cleared) {
    return std::unexpected(cleared.error());
  }
  return *cleared > 0;
}

} // namespace kestrum
