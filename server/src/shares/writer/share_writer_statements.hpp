#pragma once

// The share writer's single statements over listings, share counts, duplicate
// promotion and the end of a session. Each runs one or two statements on the writer
// connection inside the round's open transaction (none begins, commits or rolls back),
// checks their results, and returns a value or the step's failure: the step id below
// with the class of classify_sqlite_failure (fallback transaction), or transaction for
// the checks of their own. Statements already run stay in the transaction; the batch
// decides about the rollback.
//
// Count statements add to the request's outcome (share_batch_state.hpp): the running
// visible delta (visible after minus visible before, where a session's visible files
// are MAX(files - duplicate_files, 0) of its share_counts row) and one ShareCountChange
// per changed row.
//
//   write_listing           current listing plus the delta, stored; nothing without a
//                           listing. "listing-mismatch" when files or bytes would leave
//                           0..2^64-1, "convert-listing" when above 2^63-1,
//                           "write-listing". The fingerprint wraps.
//   promote_chunk           for each file of the session in (lower, upper] that is not a
//                           duplicate, when no other session of the owner holds a counted
//                           primary copy of it, the owner's best duplicate copy in another
//                           session (counted first, then the lowest session key, then the
//                           earliest row) becomes primary; then settle_promoted_counts.
//                           Nothing when the owner has no other session ("probe-siblings").
//                           "promote-chunk".
//   settle_promoted_counts  per session of the promoted rows, one adjust_duplicate_count
//                           lowering its duplicates by the promoted counted files and bytes.
//   read_session_owner      the owner key bytes of a row ("session-owner").
//   read_session_of_key     the identity of a row ("session-of-key", "session-of-key-id",
//                           "session-of-key-generation").
//   adjust_duplicate_count  moves a session's duplicate files and bytes; creates the count
//                           row (files 0) for positive deltas ("adjust-duplicate-count",
//                           "missing-duplicate-count", "insert-duplicate-count",
//                           "negative-duplicate-count", "sum-duplicate-delta"). Nothing for
//                           (0, 0).
//   add_share_count         moves a session's files and bytes, creating the row
//                           ("add-share-count", "insert-share-count" (a first negative file
//                           delta fails here, by the table's check), "negative-share-count",
//                           "sum-count-delta"). Nothing for (0, 0).
//   take_share_count        deletes a session's count row: its files and visible files, or
//                           none ("take-share-count").
//   detach_session_owner    the session row's owner becomes x'' (the caller's step).
//   detach_owner            the end of a session without a hold: the row's owner becomes
//                           x'' and its takeover and listing columns NULL ("detach-owner",
//                           "clear-takeover"); its count row is taken; the outcome's visible
//                           delta becomes minus the taken row's visible files, it keeps the
//                           owner key when a row existed, records the count row's removal,
//                           and, with a session row, continues with RemoveAllShares
//                           (detached), which deletes the rows in chunks after the round.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/session_handle.hpp"
#include "shares/catalogue/share_connection.hpp"
#include "shares/catalogue/share_error.hpp"
#include "shares/writer/share_batch_state.hpp"
#include "shares/writer/share_listing.hpp"

namespace kestrum {

[[nodiscard]] std::expected<void, ShareStepFailure>
write_listing(ShareConnection& connection, std::int64_t session_key,
              const std::optional<ShareListing>& current, const ShareListingDelta& delta);

// One row made primary by a promotion.
struct SharePromotedRow {
  std::int64_t session_key = 0;
  std::int64_t counted = 0;
  std::int64_t size = 0;
};

[[nodiscard]] std::expected<void, ShareStepFailure>
promote_chunk(ShareConnection& connection, std::int64_t session_key, std::string_view owner_key,
              std::int64_t upper_bound, std::int64_t lower_bound, const ShareMillisClock& clock,
              ShareRequestOutcome& outcome);

[[nodiscard]] std::expected<void, ShareStepFailure>
settle_promoted_counts(ShareConnection& connection, const std::vector<SharePromotedRow>& rows,
                       const ShareMillisClock& clock, ShareRequestOutcome& outcome);

[[nodiscard]] std::expected<std::string, ShareStepFailure>
read_session_owner(ShareConnection& connection, std::int64_t session_key);

[[nodiscard]] std::expected<SessionHandle, ShareStepFailure>
read_session_of_key(ShareConnection& connection, std::int64_t session_key);

[[nodiscard]] std::expected<void, ShareStepFailure>
adjust_duplicate_count(ShareConnection& connection, const SessionHandle& session,
                       std::int64_t files_delta, std::int64_t bytes_delta,
                       const ShareMillisClock& clock, ShareRequestOutcome& outcome);

[[nodiscard]] std::expected<void, ShareStepFailure>
add_share_count(ShareConnection& connection, const SessionHandle& session, std::int64_t files_delta,
                std::int64_t bytes_delta, const ShareMillisClock& clock,
                ShareRequestOutcome& outcome);

struct ShareTakenCount {
  std::int64_t files = 0;
  std::int64_t visible_files = 0;
};
[[nodiscard]] std::expected<std::optional<ShareTakenCount>, ShareStepFailure>
take_share_count(ShareConnection& connection, const SessionHandle& session);

[[nodiscard]] std::expected<void, ShareStepFailure>
detach_session_owner(ShareConnection& connection, std::string_view step, std::int64_t session_key);

[[nodiscard]] std::expected<void, ShareStepFailure> detach_owner(ShareConnection& connection,
                                                                 const SessionHandle& session,
                                                                 const ShareOwnerKey& owner,
                                                                 ShareRequestOutcome& outcome);

// Saturating signed arithmetic of the count steps.
[[nodiscard]] std::int64_t share_saturating_add(std::int64_t a, std::int64_t b) noexcept;
[[nodiscard]] std::int64_t share_saturating_mul(std::int64_t a, std::int64_t b) noexcept;

} // namespace kestrum
