#pragma once

// Objects and their fragments: an owner's backup data is stored as objects, each cut into
// fragments held by devices of other owners. Shared objects are inserted as such; a
// private object comes into being with its first recorded fragment. A fragment's earned
// bytes (its size when recorded, grown by assist credit) go to contribution decay when a
// decaying fragment is removed, and end with the row otherwise. Writes run in the caller's
// RecordTransaction; every SQLite error is returned as it is.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "persistence/sqlite/sqlite.hpp"
#include "vwb/records/backup_key_columns.hpp"
#include "vwb/records/record_lookups.hpp"
#include "vwb/records/record_transaction.hpp"
#include "vwb/records/vwb_connection.hpp"

namespace kestrum::vwb_records {

struct PlacedFragment {
  BackupKey16 object_key{};
  BackupKey16 pc_id{}; // used only when the object is created
  BackupKey32 merkle_root{};
  std::int64_t owner_id = 0;
  std::uint64_t object_size = 0; // used only when the object is created
  std::int64_t device_id = 0;
  std::int64_t holder_owner_id = 0; // receives the accept credit
  std::uint64_t fragment_size = 0;
  std::uint8_t fragment_index = 0;
};

enum class PlaceOutcome : std::uint8_t { Placed, DuplicateRoot, DeviceMissing };
enum class RemoveFragmentOutcome : std::uint8_t { Removed, NotFound, BelowRequired };

// A shared object (required count 0), stamped as inserted; an existing (owner, key) is the
// unique-constraint error.
[[nodiscard]] std::expected<std::int64_t, SqliteError>
insert_shared_object(RecordTransaction& transaction, std::int64_t owner_id,
                     const BackupKey16& object_key, const BackupKey32& share_hash,
                     const BackupKey16& pc_id, std::uint64_t size);

[[nodiscard]] std::expected<bool, SqliteError> share_exists(VwbConnection& connection,
                                                            const BackupKey32& share_hash);
// The largest size of the share's objects, 0 without one.
[[nodiscard]] std::expected<std::uint64_t, SqliteError> share_size(VwbConnection& connection,
                                                                   const BackupKey32& share_hash);

// The owner withdraws the object: decaying fragments hand on their credit, the object goes
// with a tombstone (its fragments by cascade), and when no object of its share hash is
// left the share's holdings go too (decaying ones handing on their credit).
[[nodiscard]] std::expected<void, SqliteError> delete_object(RecordTransaction& transaction,
                                                             const ObjectRow& object);

// A fragment stored on a holder device: DeviceMissing without the device, DuplicateRoot
// when the device holds the root for another object or index (nothing written either way);
// otherwise the private object is made when missing, a fragment at that index replaced,
// the fragment recorded with earned bytes = its size, and the holder's owner credited
// accept bytes.
[[nodiscard]] std::expected<PlaceOutcome, SqliteError>
record_placed_fragment(RecordTransaction& transaction, const PlacedFragment& placed);

// Whether the device holds a fragment with `root` other than (object id, index); without a
// pair every fragment of the device counts.
[[nodiscard]] std::expected<bool, SqliteError>
root_used_elsewhere(VwbConnection& connection, std::int64_t device_id, const BackupKey32& root,
                    std::optional<std::pair<std::int64_t, std::uint8_t>> except);

[[nodiscard]] std::expected<std::vector<std::uint8_t>, SqliteError>
fragment_indexes(VwbConnection& connection, std::int64_t object_id);

// Removes the fragment at the index (a running decay handed on, no tally); whether a row
// went.
[[nodiscard]] std::expected<bool, SqliteError>
remove_fragment_index(RecordTransaction& transaction, std::int64_t object_id, std::uint8_t index);

// The owner gives up one fragment, unless that leaves fewer than a required count above 0.
[[nodiscard]] std::expected<RemoveFragmentOutcome, SqliteError>
remove_object_fragment(RecordTransaction& transaction, const ObjectRow& object, std::uint8_t index);

// Removes every fragment of the device whose root is not in `kept` (all of them for an
// empty set): with `decay` a running decay is handed on, without it the earned bytes are
// charged to `owner_id` as deducted bytes. The number removed.
[[nodiscard]] std::expected<std::uint64_t, SqliteError>
prune_device_fragments(RecordTransaction& transaction, std::int64_t device_id,
                       std::int64_t owner_id, const std::set<BackupKey32>& kept, bool decay);

// Credits `amount` (capped at 2^63 - 1) to the owner's assist bytes, and, for source kind
// 1 (a fragment), to that fragment's earned bytes.
[[nodiscard]] std::expected<void, SqliteError>
credit_assist(RecordTransaction& transaction, std::int64_t owner_id, std::int64_t source_kind,
              std::int64_t fragment_id, std::uint64_t amount);

} // namespace kestrum::vwb_records
