#pragma once

// Owners of the backup registry: one identity of a user (username key and 32-byte owner
// key). A user who starts again with a new owner key gets a second record; touching a
// record makes it the current one and supersedes the user's other records, and the user
// may ask for those to be cleared after a grace period. All writes run in the caller's
// RecordTransaction and return the first SQLite error; the lookups take a connection.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/sqlite/sqlite.hpp"
#include "vwb/records/backup_key_columns.hpp"
#include "vwb/records/record_transaction.hpp"
#include "vwb/records/vwb_connection.hpp"

namespace kestrum::vwb_records {

// Makes the identity the current record of its username key: refreshes it (last seen now,
// not superseded, the credential id when one is given) or inserts it (stamped as
// inserted, so a tombstone of its key is taken over), then supersedes the key's other
// records that are not yet superseded. The owner's id.
[[nodiscard]] std::expected<std::int64_t, SqliteError>
touch_owner(RecordTransaction& transaction, std::string_view username_key,
            const BackupKey32& owner_key, const std::optional<std::string>& credential_id);

// Sets superseded_at = now on the key's other records not yet superseded, and stamps them.
[[nodiscard]] std::expected<void, SqliteError>
supersede_other_owners(RecordTransaction& transaction, std::string_view username_key,
                       std::int64_t keep_id);

struct RecentOwner {
  std::int64_t id = 0;
  BackupKey32 owner_key{};
  friend bool operator==(const RecentOwner&, const RecentOwner&) = default;
};

// The key's record with the greatest (effective last seen, id), where an active record
// counts as seen at least at `now`; none without records.
[[nodiscard]] std::expected<std::optional<RecentOwner>, SqliteError>
pick_recent_owner(VwbConnection& connection, std::string_view username_key,
                  const std::function<bool(std::int64_t)>& is_active, std::int64_t now);

// The ids among `owner_ids` that have at least one device.
[[nodiscard]] std::expected<std::set<std::int64_t>, SqliteError>
owners_with_devices(VwbConnection& connection, std::span<const std::int64_t> owner_ids);

// Ends the owner's pending clear (stamped) and answers when it was requested; none, and
// nothing written, without a pending clear.
[[nodiscard]] std::expected<std::optional<std::int64_t>, SqliteError>
cancel_owner_clear(RecordTransaction& transaction, std::int64_t owner_id);

// Puts a clear due at now + grace (saturating) on every other record of the username key
// that has none pending (a pending one keeps its times), and moves each such record's
// device for `pc_id` to the kept record. Every other record's id, in id order.
[[nodiscard]] std::expected<std::vector<std::int64_t>, SqliteError>
request_owner_clears(RecordTransaction& transaction, std::string_view username_key,
                     std::int64_t keep_owner_id, const BackupKey16& pc_id, std::int64_t grace);

} // namespace kestrum::vwb_records
