/*
 * Answers the catalogue's read requests: visible totals, the share watermark, one file's size,
 * blocked counts, and the roots that sessions hold in common. Each ShareStorage method obtains a
 * reader, runs its SQL on that reader's connection, and converts signed SQLite integers after a
 * sign check. Step failures are passed to the storage health, which supplies the error the caller
 * receives; a failure to obtain the reader is returned as it is. Sessions are matched by instance
 * and generation together, bound as blobs in the form share_identity.hpp defines.
 */
#include "shares/catalogue/share_reader_queries.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/diagnostic_line.hpp"
#include "shares/catalogue/share_identity.hpp"
#include "shares/catalogue/share_sql.hpp"
#include "shares/catalogue/share_storage.hpp"

namespace kestrum {
namespace {

using Class = ShareStorageFailureClass;

// MAX with two arguments clamps each row before the sum, so a row with 5 files and 7 duplicates
// adds 0 instead of taking 2 from other sessions. COALESCE turns the NULL sum of an empty table
// into 0, which keeps the result readable as an integer.
constexpr std::string_view kLinkSyncTotals =
    "SELECT COALESCE(SUM(MAX(files-duplicate_files, 0)), 0), "
    "COALESCE(SUM(MAX(bytes-duplicate_bytes, 0)), 0) FROM share_counts";
// Rows the word index does not hold yet stay above the watermark.
constexpr std::string_view kShareWatermark =
    "SELECT CASE WHEN EXISTS(SELECT 1 FROM share_index_backlog) THEN (SELECT "
    "COALESCE(MAX(created_sequence), 0) FROM shares WHERE created_sequence<(SELECT "
    "first_sequence FROM share_index_backlog)) ELSE (SELECT COALESCE(MAX(created_sequence), 0) "
    "FROM shares) END";
// The hash narrows the lookup, and the name is compared as well because two names can share one
// hash.
constexpr std::string_view kShareSize =
    "SELECT s.size FROM share_sessions AS ss JOIN shares AS s ON s.session_key=ss.session_key "
    "WHERE ss.session_instance=?1 AND ss.session_generation=?2 AND s.filename_hash=?3 AND "
    "s.filename=?4";
// An aggregate without GROUP BY yields one row even when no row matches, so an unknown session
// reads as 0 files and 0 bytes rather than as a missing row.
constexpr std::string_view kGenerationTotals =
    "SELECT COALESCE(SUM(MAX(files-duplicate_files, 0)), 0), "
    "COALESCE(SUM(MAX(bytes-duplicate_bytes, 0)), 0) FROM share_counts WHERE "
    "session_instance=?1 AND session_generation=?2";
// Grouping by instance alone adds up the generations of a session. An instance with no uncounted
// file has no row, so callers must read a missing entry as zero.
constexpr std::string_view kBlockedCounts =
    "SELECT ss.session_instance, COUNT(*) FROM shares AS s JOIN share_sessions AS ss ON "
    "ss.session_key=s.session_key WHERE s.counted = 0 GROUP BY ss.session_instance";
constexpr std::string_view kVwbRoots =
    "SELECT s.root, s.size FROM share_sessions AS ss JOIN shares AS s ON "
    "s.session_key=ss.session_key WHERE ss.session_instance=?1 AND ss.session_generation=?2 AND "
    "s.root IS NOT NULL AND s.counted=1";
// Here m is a file of the owner and o a file with the same root under another session key. The
// result has one row per matching pair, and nothing in it removes repeats, so a root and holder
// can recur when several files match. Both sides must be counted files.
constexpr std::string_view kVwbHolders =
    "SELECT m.root, oss.session_instance, oss.session_generation FROM share_sessions AS mss "
    "JOIN shares AS m ON m.session_key=mss.session_key JOIN shares AS o ON o.root=m.root AND "
    "o.session_key<>m.session_key JOIN share_sessions AS oss ON oss.session_key=o.session_key "
    "WHERE mss.session_instance=?1 AND mss.session_generation=?2 AND m.root IS NOT NULL AND "
    "m.counted=1 AND o.counted=1";

// Identities per generation-counts statement (two parameters each).
constexpr std::size_t kGenerationCountsChunk = 256;

// Common exit of the reads below. A success is moved through unchanged; a step failure is first
// recorded in the storage health and comes back as a ShareError. A read that returned its step
// failure by another way would leave the health unaware of it.
template <class T>
std::expected<T, ShareError> recorded(const ShareStorage& storage,
                                      std::expected<T, ShareStepFailure> result) {
  if (!result) {
    return std::unexpected(record_share_read_failure(*storage.health(), result.error()));
  }
  return std::move(*result);
}

// Two non-negative sums of one row, as visible totals.
std::expected<ShareVisibleTotals, ShareStepFailure>
read_two_sums(CachedStatement& statement, std::string_view read_step,
              std::string_view files_step, std::string_view bytes_step) {
  // The statement must already stand on its row with files in column 0 and bytes in column 1. The
  // three step names let a failure show whether the read itself, the file sum or the byte sum was
  // at fault.
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  if (auto read = share_read_integers(statement, read_step, {&files, &bytes}); !read) {
    return std::unexpected(read.error());
  }
  if (files < 0) {
    return std::unexpected(share_check_failure(files_step));
  }
  if (bytes < 0) {
    return std::unexpected(share_check_failure(bytes_step));
  }
  return ShareVisibleTotals{static_cast<std::uint64_t>(files), static_cast<std::uint64_t>(bytes)};
}

// Placeholders are numbered in pairs from 1: identity 0 uses ?1 and ?2, identity 1 uses ?3 and ?4,
// and a full chunk of 256 ends at ?512. The count must be at least 1, since with 0 the text would
// end in a bare WHERE. The text depends on the count alone, so chunks of equal size can share a
// prepared statement.
std::string generation_counts_sql(std::size_t identities) {
  std::string sql =
      "SELECT session_instance, session_generation, MAX(files-duplicate_files, 0), "
      "MAX(bytes-duplicate_bytes, 0) FROM share_counts WHERE ";
  for (std::size_t i = 0; i < identities; ++i) {
    if (i != 0) {
      sql += " OR ";
    }
    sql += fmt::format("(session_instance=?{} AND session_generation=?{})", 2 * i + 1, 2 * i + 2);
  }
  return sql;
}

// Adds the totals of one chunk to `totals`. A session without a share_counts row gets no entry, so
// a caller can tell it from one whose totals are 0. On failure the map may hold part of the rows,
// and generation_counts then discards it.
std::expected<void, ShareStepFailure>
read_generation_chunk(ShareConnection& connection, std::span<const SessionHandle> chunk,
                      ShareTotalsBySession& totals) {
  // Every login asks for one session's totals and a long list asks in full chunks: those two
  // texts are kept prepared; other sizes are rare and would only push kept ones out.
  const std::string sql = generation_counts_sql(chunk.size());
  // Exactly one of these two is filled. They live at function scope because the pointer chosen
  // below refers into one of them until the last row has been read.
  std::optional<CachedStatement> cached;
  std::optional<Statement> fresh;
  if (chunk.size() == 1 || chunk.size() == kGenerationCountsChunk) {
    auto prepared = connection.prepare(sql);
    if (!prepared) {
      return share_sql_failure("prepare-generation-counts", prepared.error());
    }
    cached.emplace(std::move(*prepared));
  } else {
    auto prepared = connection.connection().prepare(sql);
    if (!prepared) {
      return share_sql_failure("prepare-generation-counts", prepared.error());
    }
    fresh.emplace(std::move(*prepared));
  }
  Statement* statement = cached ? &**cached : &*fresh;
  std::vector<ShareGenerationBytes> generations;
  // Reserving the full size keeps push_back from reallocating, so the views handed to bind_blob go
  // on pointing at live bytes while later sessions are bound and the rows are stepped.
  generations.reserve(chunk.size());
  int index = 0;
  for (const SessionHandle& session : chunk) {
    generations.push_back(share_generation_bytes(session.generation));
    // SQLite parameters count from 1, hence the pre-increment. Instance before generation matches
    // the pairs in generation_counts_sql; swapped, they would match no session.
    auto instance = statement->bind_blob(++index, share_instance_bytes(session.id));
    if (!instance) {
      return share_sql_failure("query-generation-counts", instance.error());
    }
    auto generation = statement->bind_blob(++index, generations.back().view());
    if (!generation) {
      return share_sql_failure("query-generation-counts", generation.error());
    }
  }
  constexpr std::string_view kRead = "read-generation-counts";
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) {
      return share_sql_failure(kRead, stepped.error());
    }
    if (!*stepped) {
      // Running out of rows is the loop's one successful end; it also covers a chunk in which no
      // session was found.
      return {};
    }
    auto session = read_share_session_columns(*statement, 0, kRead);
    if (!session) {
      return std::unexpected(session.error());
    }
    auto files = statement->read_int64(2);
    auto bytes = statement->read_int64(3);
    if (!files || !bytes) {
      // Both columns are read before either is checked, so the error must come from the one that
      // failed; if both did, the files error is reported.
      return share_sql_failure(kRead, files ? bytes.error() : files.error());
    }
    if (*files < 0 || *bytes < 0) {
      return std::unexpected(share_check_failure(kRead));
    }
    totals[*session] =
        ShareVisibleTotals{static_cast<std::uint64_t>(*files), static_cast<std::uint64_t>(*bytes)};
  }
}

// Steps the rows of one owner session's roots statement (`sql`, bound to the owner's
// instance and generation); `on_row` reads the columns after the root (column 0).
template <class OnRow>
std::expected<void, ShareStepFailure>
step_vwb_root_rows(ShareConnection& connection, const SessionHandle& owner,
                   std::string_view prepare_step, std::string_view query_step,
                   std::string_view sql, std::string_view read_step, OnRow on_row) {
  // This local backs the view bound below and outlives the stepping, which ends before the
  // function returns.
  const ShareGenerationBytes generation = share_generation_bytes(owner.generation);
  auto statement = share_prepare_in_steps(connection, prepare_step, Class::Schema, query_step, sql,
                                          as_blob(share_instance_bytes(owner.id)),
                                          as_blob(generation.view()));
  if (!statement) {
    return std::unexpected(statement.error());
  }
  return share_each_row(*statement, read_step,
                        [&](CachedStatement& row) -> std::expected<void, ShareStepFailure> {
                          auto root = read_share_root_column(*row, 0, read_step);
                          if (!root) {
                            return std::unexpected(root.error());
                          }
                          // Both statements passed here select roots that are NOT NULL, so an
                          // empty root contradicts the query and fails the read instead of being
                          // skipped.
                          if (!*root) {
                            return std::unexpected(share_check_failure(read_step));
                          }
                          // The callback gets the row still in place and reads its own columns
                          // from 1 on. An error it returns is the result for that row.
                          return on_row(row, **root);
                        });
}

// The roots of one owner session's counted files, folded into `sizes` (largest wins).
std::expected<void, ShareStepFailure> read_vwb_roots(ShareConnection& connection,
                                                     const SessionHandle& owner,
                                                     std::map<ShareRoot, std::uint64_t>& sizes) {
  constexpr std::string_view kRead = "read-vwb-roots";
  auto fold_size = [&](CachedStatement& statement,
                       const ShareRoot& root) -> std::expected<void, ShareStepFailure> {
    auto size = share_read(statement, kRead, &Statement::read_int64, 1);
    if (!size) {
      return std::unexpected(size.error());
    }
    std::uint64_t kept = 0;
    // A negative size is reported on a diagnostic line and counted as 0 rather than failing the
    // read, so one bad row does not cost the caller the other roots. The root itself is still
    // entered.
    if (*size < 0) {
      DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
          .field("stage", "share-roots")
          .field("error_id", "negative-size")
          .field("size", *size)
          .emit();
    } else {
      kept = static_cast<std::uint64_t>(*size);
    }
    // try_emplace leaves an existing entry alone, and the larger size is then kept. Sizes 10, 40
    // and -5 for one root end as 40, whatever their order.
    auto [found, inserted] = sizes.try_emplace(root, kept);
    if (!inserted) {
      found->second = std::max(found->second, kept);
    }
    return {};
  };
  return step_vwb_root_rows(connection, owner, "prepare-vwb-roots", "query-vwb-roots", kVwbRoots,
                            kRead, fold_size);
}

std::expected<void, ShareStepFailure>
read_vwb_holders(ShareConnection& connection, const SessionHandle& owner,
                 const std::set<SessionHandle>& candidates, std::vector<ShareRootHolder>& holders) {
  constexpr std::string_view kRead = "read-vwb-holders";
  auto keep_candidate = [&](CachedStatement& statement,
                            const ShareRoot& root) -> std::expected<void, ShareStepFailure> {
    auto holder = read_share_session_columns(*statement, 1, kRead);
    if (!holder) {
      return std::unexpected(holder.error());
    }
    // The statement returns every other session that holds a root, and the filter is applied here,
    // so the SQL text stays the same for any number of candidates.
    if (candidates.contains(*holder)) {
      holders.push_back(ShareRootHolder{root, *holder});
    }
    return {};
  };
  return step_vwb_root_rows(connection, owner, "prepare-vwb-holders", "query-vwb-holders",
                            kVwbHolders, kRead, keep_candidate);
}

} // namespace

// The error is built from what health.fail gives back, not straight from the failure passed in, so
// callers should return this result rather than wrap their own failure.
ShareError record_share_read_failure(ShareStorageHealth& health, ShareStepFailure failure) noexcept {
  return ShareError(health.fail(failure));
}

std::expected<ShareVisibleTotals, ShareError> ShareStorage::link_sync_totals() const {
  auto reader = this->reader();
  if (!reader) {
    return std::unexpected(reader.error());
  }
  constexpr std::string_view kStep = "link-sync-totals";
  // The lambda lets each step return its plain ShareStepFailure early while the method keeps a
  // single place, the call to recorded, where failures are noted. The other single-query reads
  // below follow the same form.
  auto totals = [&]() -> std::expected<ShareVisibleTotals, ShareStepFailure> {
    auto statement = share_query_row(reader->connection(), kStep, kLinkSyncTotals);
    if (!statement) {
      return std::unexpected(statement.error());
    }
    return read_two_sums(*statement, kStep, "link-sync-files", "link-sync-bytes");
  }();
  return recorded(*this, std::move(totals));
}

// While a backlog exists, the result is the highest sequence below its first one: with shares 98,
// 99 and 101 and a backlog from 100, it is 99. Without a backlog it is the highest sequence of
// all, and with no shares it is 0.
std::expected<std::int64_t, ShareError> ShareStorage::share_watermark() const {
  auto reader = this->reader();
  if (!reader) {
    return std::unexpected(reader.error());
  }
  auto watermark = [&]() -> std::expected<std::int64_t, ShareStepFailure> {
    auto value = share_query_int64(reader->connection(), "read-share-watermark", kShareWatermark);
    // A failed query skips this test and is returned as it is, keeping its own step name; the
    // conversion step is named just for a negative value.
    if (value && *value < 0) {
      return std::unexpected(share_check_failure("convert-share-watermark"));
    }
    return value;
  }();
  return recorded(*this, std::move(watermark));
}

std::expected<std::optional<std::uint64_t>, ShareError>
ShareStorage::share_size(const SessionHandle& session, std::string_view file_name) const {
  auto reader = this->reader();
  if (!reader) {
    return std::unexpected(reader.error());
  }
  const ShareGenerationBytes generation = share_generation_bytes(session.generation);
  auto size = [&]() -> std::expected<std::optional<std::uint64_t>, ShareStepFailure> {
    auto value = share_query_optional_int64(
        reader->connection(), "lookup-share-size", kShareSize,
        as_blob(share_instance_bytes(session.id)), as_blob(generation.view()),
        share_filename_key(file_name), file_name);
    if (!value) {
      return std::unexpected(value.error());
    }
    // An unknown session or file name is a success with no value, distinct from a stored size of 0
    // and from a failed read.
    if (!*value) {
      return std::optional<std::uint64_t>();
    }
    if (**value < 0) {
      return std::unexpected(share_check_failure("convert-share-size"));
    }
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**value));
  }();
  return recorded(*this, std::move(size));
}

// Works through the sessions in chunks on one reader: 600 handles are read as 256, 256 and 88. The
// last chunk is neither single nor full, so its statement is prepared anew. The first failing
// chunk ends the call, and totals already gathered are dropped.
std::expected<ShareTotalsBySession, ShareError>
ShareStorage::generation_counts(std::span<const SessionHandle> sessions) const {
  ShareTotalsBySession totals;
  // An empty request returns before a reader is asked for, so it succeeds even when no reader
  // could be had. It also keeps the SQL builder from ever seeing a count of 0.
  if (sessions.empty()) {
    return totals;
  }
  auto reader = this->reader();
  if (!reader) {
    return std::unexpected(reader.error());
  }
  for (std::size_t start = 0; start < sessions.size(); start += kGenerationCountsChunk) {
    const std::size_t count = std::min(kGenerationCountsChunk, sessions.size() - start);
    if (auto read = read_generation_chunk(reader->connection(), sessions.subspan(start, count),
                                          totals);
        !read) {
      return std::unexpected(record_share_read_failure(*health(), read.error()));
    }
  }
  return totals;
}

std::expected<ShareVisibleTotals, ShareError>
ShareStorage::generation_totals(const SessionHandle& session) const {
  auto reader = this->reader();
  if (!reader) {
    return std::unexpected(reader.error());
  }
  const ShareGenerationBytes generation = share_generation_bytes(session.generation);
  auto totals = [&]() -> std::expected<ShareVisibleTotals, ShareStepFailure> {
    auto statement = share_prepare_in_steps(
        reader->connection(), "prepare-generation-totals", Class::Transaction,
        "query-generation-totals", kGenerationTotals, as_blob(share_instance_bytes(session.id)),
        as_blob(generation.view()));
    if (!statement) {
      return std::unexpected(statement.error());
    }
    // The statement has been prepared and bound but not yet stepped, and read_two_sums needs a
    // current row. The aggregate supplies one for any session.
    if (auto row = (*statement)->step_row(); !row) {
      return share_sql_failure("query-generation-totals", row.error());
    }
    return read_two_sums(*statement, "query-generation-totals", "read-generation-total-count",
                         "read-generation-total-bytes");
  }();
  return recorded(*this, std::move(totals));
}

std::expected<ShareBlockedCounts, ShareError> ShareStorage::blocked_counts() const {
  auto reader = this->reader();
  if (!reader) {
    return std::unexpected(reader.error());
  }
  auto counts = [&]() -> std::expected<ShareBlockedCounts, ShareStepFailure> {
    auto statement = reader->connection().prepare(kBlockedCounts);
    if (!statement) {
      return share_sql_failure("blocked-counts-prepare", statement.error());
    }
    constexpr std::string_view kRow = "blocked-counts-row";
    ShareBlockedCounts blocked;
    auto each = share_each_row(
        *statement, kRow, [&](CachedStatement& row) -> std::expected<void, ShareStepFailure> {
          auto instance = share_read(row, kRow, &Statement::read_blob, 0);
          if (!instance) {
            return std::unexpected(instance.error());
          }
          auto count = share_read(row, kRow, &Statement::read_int64, 1);
          if (!count) {
            return std::unexpected(count.error());
          }
          const std::optional<SessionId> id = read_share_instance(*instance);
          // A malformed instance fails the whole read. Skipping the row would make that session
          // look as if it had no blocked files.
          if (!id) {
            return std::unexpected(share_check_failure("blocked-counts-instance"));
          }
          if (*count < 0) {
            return std::unexpected(share_check_failure("blocked-counts-value"));
          }
          // Grouping gives each instance one row, so this assignment does not overwrite an earlier
          // count.
          blocked[*id] = static_cast<std::uint64_t>(*count);
          return {};
        });
    if (!each) {
      return std::unexpected(each.error());
    }
    return blocked;
  }();
  return recorded(*this, std::move(counts));
}

// Sizes are folded over all owners before the result is built, so a root offered by two owners
// appears once with its largest size. Holders are appended owner by owner and not merged, so a
// candidate sharing a root with both owners is listed for each. The query leaves out just the
// current owner's own files, so another owner can be a holder too if it is among the candidates.
std::expected<ShareRootSet, ShareError>
ShareStorage::vwb_share_roots(std::span<const SessionHandle> owners,
                              std::span<const SessionHandle> candidates) const {
  auto reader = this->reader();
  if (!reader) {
    return std::unexpected(reader.error());
  }
  const std::set<SessionHandle> candidate_set(candidates.begin(), candidates.end());
  auto roots = [&]() -> std::expected<ShareRootSet, ShareStepFailure> {
    std::map<ShareRoot, std::uint64_t> sizes;
    ShareRootSet set;
    for (const SessionHandle& owner : owners) {
      if (auto read = read_vwb_roots(reader->connection(), owner, sizes); !read) {
        return std::unexpected(read.error());
      }
      // With no candidates no holder could be kept, so the join is skipped and the result carries
      // roots alone.
      if (!candidate_set.empty()) {
        if (auto read = read_vwb_holders(reader->connection(), owner, candidate_set, set.holders);
            !read) {
          return std::unexpected(read.error());
        }
      }
    }
    set.roots.reserve(sizes.size());
    // Walking the map yields the roots in ascending byte order without repeats, which is the order
    // ShareRootSet promises.
    for (const auto& [root, size] : sizes) {
      set.roots.push_back(ShareRootSize{root, size});
    }
    return set;
  }();
  return recorded(*this, std::move(roots));
}

} // namespace kestrum
