#pragma once

// Record keys: the text that names a replicated row on every linked server, built from
// natural keys instead of local row ids (hex in lower case, parts joined by one blank):
//   owner     username_key, owner_key (64 hex digits)
//   device    the owner's key, pc_id (32)
//   object    the owner's key, object_key (32)
//   fragment  the object's key, fragment_index (decimal)
//   holder    the key of the holding device's owner, the holding's pc_id (32), the
//             share hash (64)
//   decay     the owner's key, source_key (32); a decay row without a source key has no
//             record key and is never replicated
// Every operation runs on the caller's connection (or that of its RecordTransaction),
// uses its statement cache and returns the first SQLite error unchanged. Blocking.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/sqlite/sqlite.hpp"
#include "vwb/records/record_change.hpp"
#include "vwb/records/vwb_connection.hpp"

namespace kestrum::vwb_records {

struct RecordKeyRow {
  std::string record_key;
  std::int64_t revision = 0; // 0 for decay rows
  friend bool operator==(const RecordKeyRow&, const RecordKeyRow&) = default;
};

struct RecordRowRef {
  std::int64_t id = 0; // rowid for holders
  std::int64_t revision = 0;
  friend bool operator==(const RecordRowRef&, const RecordRowRef&) = default;
};

// The key and revision of row `id` of `kind`; none when there is no such row (or it is a
// decay row without a source key).
[[nodiscard]] std::expected<std::optional<RecordKeyRow>, SqliteError>
record_key(VwbConnection& connection, RecordKind kind, std::int64_t id);

// The local row that `record_key` names, with its revision; none when the key does not
// read for its kind (a part missing or extra, hex of the wrong length or case, a
// fragment index above 255) or no row matches. Not an error either way.
[[nodiscard]] std::expected<std::optional<RecordRowRef>, SqliteError>
find_by_record_key(VwbConnection& connection, RecordKind kind, std::string_view record_key);

// Deletes row `id` of `kind` without a tombstone or a change (rows that reference it go
// by ON DELETE CASCADE); the number of rows deleted.
[[nodiscard]] std::expected<std::int64_t, SqliteError> delete_row(VwbConnection& connection,
                                                                  RecordKind kind, std::int64_t id);

// The revision of the tombstone of (`kind`, `record_key`); none without one.
[[nodiscard]] std::expected<std::optional<std::int64_t>, SqliteError>
tombstone_revision(VwbConnection& connection, RecordKind kind, std::string_view record_key);

[[nodiscard]] std::expected<void, SqliteError>
delete_tombstone(VwbConnection& connection, RecordKind kind, std::string_view record_key);

} // namespace kestrum::vwb_records
