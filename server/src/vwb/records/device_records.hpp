#pragma once

// Devices of the backup registry: inserting one, its offered capacity, giving a device to
// another owner (or merging it into that owner's device of the same PC), the restamping
// and key retirement that such a move needs, and the decays a device hands on before it
// goes. All run in the caller's RecordTransaction and return the first SQLite error.
//
// A device's record key contains its owner's, and so do the keys of the share holdings
// on it; a fragment's key contains the owner of its object instead. So when a device
// changes owner, its key and its holdings' keys are retired (tombstoned under the old key,
// the rows kept) and the rows stamped as inserted afterwards, while its fragments only get
// new revisions.

#include <cstdint>
#include <expected>

#include "persistence/sqlite/sqlite.hpp"
#include "vwb/records/backup_key_columns.hpp"
#include "vwb/records/record_change.hpp"
#include "vwb/records/record_transaction.hpp"

namespace kestrum::vwb_records {

// A device of `owner_id` for `pc_id`, online as of now with `online_rate`; capacities
// above 2^63 - 1 are stored as that. Stamped as inserted.
[[nodiscard]] std::expected<std::int64_t, SqliteError>
insert_device(RecordTransaction& transaction, std::int64_t owner_id, const BackupKey16& pc_id,
              std::uint64_t provided_bytes, double online_rate);

// Sets the capacity (the same clamp) and stamps the device whether or not a row changed.
[[nodiscard]] std::expected<void, SqliteError>
set_device_provided_bytes(RecordTransaction& transaction, std::int64_t device_id,
                          std::uint64_t provided_bytes);

// Tombstones the row's current record key at max(revision + 1, now x 1000) and keeps the
// row; a missing row writes nothing.
[[nodiscard]] std::expected<void, SqliteError> retire_record_key(RecordTransaction& transaction,
                                                                 RecordKind kind, std::int64_t id);

// Stamps the device's fragments and stamps its holdings as inserted.
[[nodiscard]] std::expected<void, SqliteError>
restamp_device_records(RecordTransaction& transaction, std::int64_t device_id);

// Gives device `device_id` (of another owner) for `pc_id` to `target_owner_id`. Without a
// target device for the PC it moves whole and keeps its id; otherwise it merges into the
// target's device E, which keeps its own capacity, rates and times: of two copies of a
// Merkle root the moved copy survives only when it is present and E's is absent; dropped
// copies and duplicate holdings hand a running decay to the target owner; E's holding of a
// (share, PC) always survives; then the rest moves over and the device is deleted with a
// tombstone.
[[nodiscard]] std::expected<void, SqliteError> move_device(RecordTransaction& transaction,
                                                           std::int64_t device_id,
                                                           const BackupKey16& pc_id,
                                                           std::int64_t target_owner_id);

// Starts a decay, credited to the device's owner, for each decaying fragment and then each
// decaying holding on the device (before it goes); `local_only` as start_decay takes it.
[[nodiscard]] std::expected<void, SqliteError>
start_device_decays(RecordTransaction& transaction, std::int64_t device_id, bool local_only);

} // namespace kestrum::vwb_records
