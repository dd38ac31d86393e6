/*
 * Runs the SQL steps that keep share listings, duplicate flags and per-session counts in
 * agreement, and gathers their effects in a ShareRequestOutcome. Count changes go through
 * run_count_statement, which reads the visible files (files less duplicates) after and before a
 * change, and record_visible_change, which adds the difference to the outcome. Promotion clears
 * duplicate flags first and then lowers the duplicate counts of the sessions that own those rows.
 * Steps stop at the first failure and leave earlier writes in place, so the caller has to run them
 * in a transaction it can roll back.
 */
#include "shares/writer/share_writer_statements.hpp"

#include <limits>
#include <map>

#include "shares/catalogue/share_identity.hpp"
#include "shares/catalogue/share_sql.hpp"
#include "shares/writer/share_batch_statements.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kWriteListing =
    "UPDATE share_sessions SET listing_files=?2, listing_bytes=?3, listing_fingerprint=?4 WHERE "
    "session_key=?1";
// For each visible row of session ?1 with ?4 < created_sequence <= ?3, this picks at most one
// hidden copy of the same file name in the owner's other sessions and makes it visible. Names that
// already have a visible, counted copy elsewhere are passed over. Counted copies are preferred,
// then the lowest session key, then the lowest sequence. When no copy exists the inner SELECT
// gives NULL, which matches no row in the IN list. The hash narrows the search, while the name
// comparison decides.
constexpr std::string_view kPromoteChunk =
    "UPDATE shares SET duplicate=0 WHERE created_sequence IN (SELECT (SELECT o.created_sequence "
    "FROM share_sessions AS oss JOIN shares AS o ON o.session_key=oss.session_key WHERE "
    "oss.owner_key=?2 AND oss.session_key<>?1 AND o.filename_hash=s.filename_hash AND "
    "o.filename=s.filename AND o.duplicate=1 ORDER BY o.counted DESC, oss.session_key, "
    "o.created_sequence LIMIT 1) FROM shares AS s WHERE s.session_key=?1 AND "
    "s.created_sequence>?4 AND s.created_sequence<=?3 AND s.duplicate=0 AND NOT EXISTS(SELECT 1 "
    "FROM share_sessions AS vss JOIN shares AS v ON v.session_key=vss.session_key WHERE "
    "vss.owner_key=?2 AND vss.session_key<>?1 AND v.filename_hash=s.filename_hash AND "
    "v.filename=s.filename AND v.duplicate=0 AND v.counted=1)) RETURNING session_key, counted, "
    "size";
constexpr std::string_view kReadSessionOwner =
    "SELECT owner_key FROM share_sessions WHERE session_key=?1";
constexpr std::string_view kReadSessionOfKey =
    "SELECT session_instance, session_generation FROM share_sessions WHERE session_key=?1";
// RETURNING sees the row after the update, so the earlier value is rebuilt by taking ?3 back out.
// With 10 files, 4 duplicates and ?3 = -1, the row then holds 3 duplicates and returns 10-3 = 7
// after and 10-(3+1) = 6 before.
constexpr std::string_view kAdjustDuplicateCount =
    "UPDATE share_counts SET duplicate_files=duplicate_files+?3, "
    "duplicate_bytes=duplicate_bytes+?4 WHERE session_instance=?1 AND session_generation=?2 "
    "RETURNING MAX(files-duplicate_files, 0), MAX(files-(duplicate_files-?3), 0)";
// A new row has no files yet, so its visible count is floored at 0 however many duplicates it
// starts with, and the change in visible files is 0.
constexpr std::string_view kInsertDuplicateCount =
    "INSERT INTO share_counts (session_instance, session_generation, files, bytes, "
    "updated_at_ms, duplicate_files, duplicate_bytes) VALUES (?1, ?2, 0, 0, ?5, ?3, ?4) "
    "RETURNING MAX(files-duplicate_files, 0), 0";
// The earlier value is rebuilt here by subtracting ?3 from files: 10 files with 4 duplicates and
// ?3 = 3 return 13-4 = 9 after and 13-3-4 = 6 before.
constexpr std::string_view kAddShareCount =
    "UPDATE share_counts SET files=files+?3, bytes=bytes+?4, updated_at_ms=?5 WHERE "
    "session_instance=?1 AND session_generation=?2 RETURNING MAX(files-duplicate_files, 0), "
    "MAX(files-?3-duplicate_files, 0)";
// files is returned without a floor, so a negative delta that meets no row comes back negative and
// is refused by record_visible_change.
constexpr std::string_view kInsertShareCount =
    "INSERT INTO share_counts (session_instance, session_generation, files, bytes, "
    "updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5) RETURNING files, 0";
constexpr std::string_view kTakeShareCount =
    "DELETE FROM share_counts WHERE session_instance=?1 AND session_generation=?2 RETURNING "
    "files, MAX(files-duplicate_files, 0)";
// The session row stays, so its shares can still be reached by session key, but searches by the
// former owner key no longer find it.
constexpr std::string_view kDetachOwner =
    "UPDATE share_sessions SET owner_key=x'' WHERE session_key=?1";
constexpr std::string_view kClearTakeover =
    "UPDATE share_sessions SET takeover_token=NULL, takeover_owner=NULL, "
    "takeover_held_until_ms=NULL, listing_files=NULL, listing_bytes=NULL, "
    "listing_fingerprint=NULL WHERE session_key=?1";

// The visible count after and before a change, as a count statement returns them; none
// when the statement found no row.
struct VisibleCounts {
  std::int64_t after = 0;
  std::int64_t before = 0;
};

// SQLite makes every change of a statement with RETURNING at its first step, so reading
// the one returned row is enough.
template <class... Params>
std::expected<std::optional<VisibleCounts>, ShareStepFailure>
run_count_statement(ShareConnection& connection, std::string_view step, std::string_view sql,
                    const Params&... params) {
  auto statement = share_query_optional_row(connection, step, sql, params...);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  // A missing row is a normal result, not a failure: callers use it to choose between inserting a
  // row, failing and reporting that nothing was taken.
  if (!*statement) {
    return std::optional<VisibleCounts>();
  }
  VisibleCounts counts;
  // The fields are filled in column order, so each count statement must return the later value
  // first.
  if (auto read = share_read_integers(**statement, step, {&counts.after, &counts.before}); !read) {
    return std::unexpected(read.error());
  }
  return std::optional<VisibleCounts>(counts);
}

// Adds (after - before) to the outcome and records the row as present.
std::expected<void, ShareStepFailure> record_visible_change(const SessionHandle& session,
                                                            VisibleCounts counts,
                                                            std::string_view negative_step,
                                                            std::string_view sum_step,
                                                            ShareRequestOutcome& outcome) {
  if (counts.after < 0 || counts.before < 0) {
    return std::unexpected(share_check_failure(negative_step));
  }
  std::int64_t sum = 0;
  // Both counts are known to be non-negative here, so their difference cannot overflow; only the
  // running sum can.
  if (__builtin_add_overflow(outcome.visible_delta, counts.after - counts.before, &sum)) {
    return std::unexpected(share_check_failure(sum_step));
  }
  outcome.visible_delta = sum;
  // The absolute count is recorded beside the delta, so a later entry for the same session
  // supersedes an earlier one, while visible_delta accumulates over all of them.
  outcome.count_changes.push_back(
      ShareCountChange{session, true, static_cast<std::uint64_t>(counts.after)});
  return {};
}

} // namespace

std::int64_t share_saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // Addition overflows only when both operands have the same sign, so the sign of b alone tells
    // which limit was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

std::int64_t share_saturating_mul(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) {
    // Operands of unlike sign can only overflow downwards and those of like sign upwards; a zero
    // operand never gets here.
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  }
  return product;
}

std::expected<void, ShareStepFailure> write_listing(ShareConnection& connection,
                                                    std::int64_t session_key,
                                                    const std::optional<ShareListing>& current,
                                                    const ShareListingDelta& delta) {
  // Without a current listing there is no base for the delta, so nothing is written and the step
  // succeeds.
  if (!current) {
    return {};
  }
  constexpr ShareWideCount kUnsignedTop =
      static_cast<ShareWideCount>(std::numeric_limits<std::uint64_t>::max());
  constexpr ShareWideCount kSignedTop = std::numeric_limits<std::int64_t>::max();
  // The sums are made in the wide type so that a result outside the 64-bit range is seen before it
  // is narrowed: 2 files with a delta of -3 give -1 and fail as listing-mismatch.
  const ShareWideCount files = static_cast<ShareWideCount>(current->files) + delta.files;
  const ShareWideCount bytes = static_cast<ShareWideCount>(current->bytes) + delta.bytes;
  if (files < 0 || bytes < 0 || files > kUnsignedTop || bytes > kUnsignedTop) {
    return std::unexpected(share_check_failure("listing-mismatch"));
  }
  // The fingerprint is a sum modulo 2^64, so wrapping is expected and is not checked, unlike the
  // two totals.
  const std::uint64_t fingerprint =
      static_cast<std::uint64_t>(current->fingerprint) + delta.fingerprint;
  // Totals that fit unsigned but not signed 64 bits pass the first check and fail here under
  // another step name, because the columns are bound as signed integers.
  if (files > kSignedTop || bytes > kSignedTop) {
    return std::unexpected(share_check_failure("convert-listing"));
  }
  // The fingerprint keeps its bit pattern in the signed conversion, so a value with its top bit
  // set is stored as a negative number.
  return share_execute(connection, "write-listing", kWriteListing, session_key,
                       static_cast<std::int64_t>(files), static_cast<std::int64_t>(bytes),
                       static_cast<std::int64_t>(fingerprint));
}

// Makes hidden copies in the owner's other sessions visible for one range of this session's rows,
// then corrects the counts. The range excludes lower_bound and includes upper_bound, so 100 and
// 200 cover 101 to 200 and the next chunk can start from 200. The upper bound comes first in the
// parameters; as both have the same type, swapping them compiles and normally selects no rows.
std::expected<void, ShareStepFailure>
promote_chunk(ShareConnection& connection, std::int64_t session_key, std::string_view owner_key,
              std::int64_t upper_bound, std::int64_t lower_bound, const ShareMillisClock& clock,
              ShareRequestOutcome& outcome) {
  auto siblings = probe_siblings(connection, owner_key, session_key);
  if (!siblings) {
    return std::unexpected(siblings.error());
  }
  // A false answer from the probe ends the work before the costlier update is prepared.
  if (!*siblings) {
    return {};
  }
  constexpr std::string_view kStep = "promote-chunk";
  std::vector<SharePromotedRow> rows;
  {
    // The inner block ends this statement's lifetime before settle_promoted_counts runs further
    // statements on the same connection; the rows are copied out for that reason.
    auto statement = share_prepare(connection, kStep, kPromoteChunk, session_key,
                                   as_blob(owner_key), upper_bound, lower_bound);
    if (!statement) {
      return std::unexpected(statement.error());
    }
    auto each = share_each_row(
        *statement, kStep, [&](CachedStatement& row) -> std::expected<void, ShareStepFailure> {
          SharePromotedRow promoted;
          auto read = share_read_integers(
              row, kStep, {&promoted.session_key, &promoted.counted, &promoted.size});
          if (read) {
            rows.push_back(promoted);
          }
          // The read result is handed on as it is, so a failed column read reaches the caller
          // through share_each_row.
          return read;
        });
    if (!each) {
      return std::unexpected(each.error());
    }
  }
  return settle_promoted_counts(connection, rows, clock, outcome);
}

std::expected<void, ShareStepFailure>
settle_promoted_counts(ShareConnection& connection, const std::vector<SharePromotedRow>& rows,
                       const ShareMillisClock& clock, ShareRequestOutcome& outcome) {
  struct Promoted {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
  };
  // Grouping first gives each session a single count update and a single entry in the outcome, in
  // session key order, however many of its rows were promoted.
  std::map<std::int64_t, Promoted> by_session;
  for (const SharePromotedRow& row : rows) {
    Promoted& sums = by_session[row.session_key];
    sums.files = share_saturating_add(sums.files, row.counted);
    // Multiplying by counted leaves uncounted rows out of the bytes. Rows of session 7 with
    // counted 1 and sizes 500 and 300 sum to 2 files and 800 bytes, while a row with counted 0
    // adds nothing to either.
    sums.bytes = share_saturating_add(sums.bytes, share_saturating_mul(row.counted, row.size));
  }
  for (const auto& [session_key, sums] : by_session) {
    auto session = read_session_of_key(connection, session_key);
    if (!session) {
      return std::unexpected(session.error());
    }
    // The sums are negated because a promoted row stops being a duplicate: fewer duplicates mean
    // more visible files. A session whose sums are both 0 returns from the call unchanged.
    if (auto adjusted =
            adjust_duplicate_count(connection, *session, -sums.files, -sums.bytes, clock, outcome);
        !adjusted) {
      return adjusted;
    }
  }
  return {};
}

std::expected<std::string, ShareStepFailure> read_session_owner(ShareConnection& connection,
                                                                std::int64_t session_key) {
  constexpr std::string_view kStep = "session-owner";
  auto statement = share_query_row(connection, kStep, kReadSessionOwner, session_key);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  return share_read(*statement, kStep, &Statement::read_blob, 0);
}

std::expected<SessionHandle, ShareStepFailure> read_session_of_key(ShareConnection& connection,
                                                                   std::int64_t session_key) {
  constexpr std::string_view kStep = "session-of-key";
  auto statement = share_query_row(connection, kStep, kReadSessionOfKey, session_key);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  auto instance = share_read(*statement, kStep, &Statement::read_blob, 0);
  if (!instance) {
    return std::unexpected(instance.error());
  }
  auto generation = share_read(*statement, kStep, &Statement::read_blob, 1);
  if (!generation) {
    return std::unexpected(generation.error());
  }
  // Stored bytes that do not form a valid id or generation become check failures with their own
  // step names, so the failure tells which column was at fault.
  const std::optional<SessionId> id = read_share_instance(*instance);
  if (!id) {
    return std::unexpected(share_check_failure("session-of-key-id"));
  }
  const std::optional<std::uint64_t> number = read_share_generation(*generation);
  if (!number) {
    return std::unexpected(share_check_failure("session-of-key-generation"));
  }
  return SessionHandle{*id, *number};
}

std::expected<void, ShareStepFailure>
adjust_duplicate_count(ShareConnection& connection, const SessionHandle& session,
                       std::int64_t files_delta, std::int64_t bytes_delta,
                       const ShareMillisClock& clock, ShareRequestOutcome& outcome) {
  // With both deltas 0 no row is created and the outcome gets no entry; a change in bytes alone
  // still goes through.
  if (files_delta == 0 && bytes_delta == 0) {
    return {};
  }
  const ShareGenerationBytes generation = share_generation_bytes(session.generation);
  const auto instance = as_blob(share_instance_bytes(session.id));
  auto updated =
      run_count_statement(connection, "adjust-duplicate-count", kAdjustDuplicateCount, instance,
                          as_blob(generation.view()), files_delta, bytes_delta);
  if (!updated) {
    return std::unexpected(updated.error());
  }
  std::optional<VisibleCounts> counts = *updated;
  if (!counts) {
    // A decrease needs a row to take from, so a missing one means the stored counts disagree with
    // the shares. Only an increase may create the row.
    if (files_delta < 0 || bytes_delta < 0) {
      return std::unexpected(share_check_failure("missing-duplicate-count"));
    }
    // The clock is read only on this path, since the update above leaves updated_at_ms alone.
    auto inserted =
        run_count_statement(connection, "insert-duplicate-count", kInsertDuplicateCount, instance,
                            as_blob(generation.view()), files_delta, bytes_delta, clock());
    if (!inserted) {
      return std::unexpected(inserted.error());
    }
    if (!*inserted) {
      // An insert with RETURNING must give its row back; treating its absence as a failure also
      // keeps the dereference of counts below valid.
      return std::unexpected(share_check_failure("insert-duplicate-count"));
    }
    counts = *inserted;
  }
  return record_visible_change(session, *counts, "negative-duplicate-count", "sum-duplicate-delta",
                               outcome);
}

// Tries the update first and inserts only when the session has no count row yet. It changes files
// and bytes but not the duplicate columns, so the visible count moves by files_delta unless a
// floor at 0 applies.
std::expected<void, ShareStepFailure>
add_share_count(ShareConnection& connection, const SessionHandle& session, std::int64_t files_delta,
                std::int64_t bytes_delta, const ShareMillisClock& clock,
                ShareRequestOutcome& outcome) {
  if (files_delta == 0 && bytes_delta == 0) {
    return {};
  }
  // One reading serves both statements, so the row gets the same time whichever of them writes it.
  const std::int64_t now = clock();
  const ShareGenerationBytes generation = share_generation_bytes(session.generation);
  const auto instance = as_blob(share_instance_bytes(session.id));
  auto updated = run_count_statement(connection, "add-share-count", kAddShareCount, instance,
                                     as_blob(generation.view()), files_delta, bytes_delta, now);
  if (!updated) {
    return std::unexpected(updated.error());
  }
  std::optional<VisibleCounts> counts = *updated;
  if (!counts) {
    auto inserted =
        run_count_statement(connection, "insert-share-count", kInsertShareCount, instance,
                            as_blob(generation.view()), files_delta, bytes_delta, now);
    if (!inserted) {
      return std::unexpected(inserted.error());
    }
    if (!*inserted) {
      return std::unexpected(share_check_failure("insert-share-count"));
    }
    counts = *inserted;
  }
  return record_visible_change(session, *counts, "negative-share-count", "sum-count-delta",
                               outcome);
}

// Removes the session's count row and returns what it held in one statement, so a second call
// finds nothing and returns none.
std::expected<std::optional<ShareTakenCount>, ShareStepFailure>
take_share_count(ShareConnection& connection, const SessionHandle& session) {
  const ShareGenerationBytes generation = share_generation_bytes(session.generation);
  auto taken =
      run_count_statement(connection, "take-share-count", kTakeShareCount,
                          as_blob(share_instance_bytes(session.id)), as_blob(generation.view()));
  if (!taken) {
    return std::unexpected(taken.error());
  }
  if (!*taken) {
    return std::optional<ShareTakenCount>();
  }
  // The statement returns the files first and the visible files second.
  return std::optional<ShareTakenCount>(ShareTakenCount{(*taken)->after, (*taken)->before});
}

// The caller supplies the step name, so a failure is reported under the operation that asked for
// the detaching.
std::expected<void, ShareStepFailure>
detach_session_owner(ShareConnection& connection, std::string_view step, std::int64_t session_key) {
  return share_execute(connection, step, kDetachOwner, session_key);
}

// Cuts an ending session off from its owner and takes its count out of the totals, while its share
// rows are left to a follow-up command.
std::expected<void, ShareStepFailure> detach_owner(ShareConnection& connection,
                                                   const SessionHandle& session,
                                                   const ShareOwnerKey& owner,
                                                   ShareRequestOutcome& outcome) {
  auto key = select_session_key(connection, session);
  if (!key) {
    return std::unexpected(key.error());
  }
  if (*key) {
    if (auto detached = detach_session_owner(connection, "detach-owner", **key); !detached) {
      return detached;
    }
    if (auto cleared = share_execute(connection, "clear-takeover", kClearTakeover, **key);
        !cleared) {
      return cleared;
    }
  }
  // This runs even without a session row, because a count row is keyed by instance and generation
  // and can exist on its own.
  auto taken = take_share_count(connection, session);
  if (!taken) {
    return std::unexpected(taken.error());
  }
  // The owner is recorded only if a session row or a count row was found.
  if (*key || *taken) {
    outcome.owner_copy = owner;
  }
  // This assigns and does not add, so a delta already in the outcome would be lost. A session with
  // 10 files and 4 duplicates gives -6: only its visible files leave the total.
  outcome.visible_delta = *taken ? -(*taken)->visible_files : 0;
  // The entry marks the count as absent and is added even when no count row was found.
  outcome.count_changes.push_back(ShareCountChange{session, false, 0});
  if (*key) {
    // The final true marks the removal as detached, which exempts it from the staleness check;
    // otherwise it could be answered Stale once the session has ended and its rows would stay.
    outcome.continuation = ShareWriterCommand(share_command::RemoveAllShares{owner, session, true});
  }
  return {};
}

} // namespace kestrum
