#pragma once

// Merging a record received from a linked server into this registry. Every server keeps
// a copy of one registry; the merge is last-writer-wins on sync revisions, with fixed
// tie-breaks per kind at equal revisions, so that two servers that exchange their records
// end with the same rows whatever the order:
//   - rows are matched by natural keys (owner by username key and owner key, device by
//     owner and PC id, object by owner and object key, fragment by object and index,
//     holding by the holding device's owner, PC id and share hash, decay by owner and
//     source key, tally by owner and server key, key share by owner), never by row ids;
//   - a row whose revision is higher than the received one is kept (an older fragment
//     may still report an absence); a tombstone at or above the received revision
//     suppresses the row, and any tombstone suppresses a decay row;
//   - a record whose owner (object, holding device) is not here is ignored, not created;
//   - revisions and times are written as received: merged rows are neither stamped nor
//     noted as changes (an adopted ledger aside), so a merge is not published again;
//   - rows this server would already have expired are not imported: owners and devices
//     unseen for 90 days, superseded owners without a clear after 30, absences and
//     holdings older than 90 days;
//   - tallies only grow; a catalog is left to the registry's chunk handling.
//
// Runs inside the caller's RecordTransaction and returns the first SQLite error; the
// caller rolls back. Blocking.

#include <cstdint>
#include <expected>
#include <optional>

#include "persistence/sqlite/sqlite.hpp"
#include "vwb/link/link_record.hpp"
#include "vwb/records/backup_key_columns.hpp"
#include "vwb/records/record_lookups.hpp"
#include "vwb/records/record_transaction.hpp"
#include "vwb/records/vwb_connection.hpp"

namespace kestrum {

inline constexpr std::int64_t kLinkStaleSeconds = 7'776'000;      // 90 days
inline constexpr std::int64_t kLinkSupersededSeconds = 2'592'000; // 30 days

// What an apply did; all false or empty when the record was ignored.
struct ApplyOutcome {
  std::optional<std::int64_t> placed_device; // the holder device of a written fragment
  bool changed = false;
  bool ledger_changed = false;
  std::optional<BackupKey32> shared_object; // the share hash of an inserted shared object
  friend bool operator==(const ApplyOutcome&, const ApplyOutcome&) = default;
};

namespace vwb_records {

// `stale_before` is now - 90 days, `superseded_before` now - 30 days; `ledger_joined` is
// the registry's flag that this server has adopted the ledger of a peer with owners.
[[nodiscard]] std::expected<ApplyOutcome, SqliteError>
apply_link_record(RecordTransaction& transaction, const VwbLinkRecord& record,
                  std::int64_t stale_before, std::int64_t superseded_before, bool ledger_joined);

// The equal-revision tie-break of fragments: whether the received record's line sorts
// after the local row's (bytes unsigned, a prefix first), so both servers pick one copy.
[[nodiscard]] std::expected<bool, SqliteError>
received_line_wins(VwbConnection& connection, const RecordChange& local,
                   const VwbLinkRecord& received);

// Before a device record saying offline is applied to a device attached here: true when
// the local row says online, after lifting its revision above the received one and
// stamping it, so the local state goes back to the peers; the caller then skips it.
[[nodiscard]] std::expected<bool, SqliteError>
keep_local_device_online(RecordTransaction& transaction, const VwbOwnerIdentity& identity,
                         const BackupKey16& pc_id, std::int64_t received_revision);

[[nodiscard]] std::expected<std::optional<DeviceRow>, SqliteError>
find_owner_device(VwbConnection& connection, const VwbOwnerIdentity& identity,
                  const BackupKey16& pc_id);
[[nodiscard]] std::expected<std::optional<ObjectRow>, SqliteError>
find_owner_object(VwbConnection& connection, const VwbOwnerIdentity& identity,
                  const BackupKey16& object_key);

} // namespace vwb_records
} // namespace kestrum
