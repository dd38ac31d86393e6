#pragma once

// Share holders: owners whose PCs hold the content of a shared object (by its share hash)
// and prove it from time to time. A holding is addressed by (owner id, PC id, share hash)
// and hangs on the owner's device for that PC, else on the owner's lowest device; it can
// only be registered while an object carries the share hash. Its earned bytes are the
// alias credit, raised to the credit target at a proof (the rise added to the owner's
// alias bytes) and never lowered here. Writes run in the caller's RecordTransaction;
// every SQLite error is returned as it is.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "persistence/sqlite/sqlite.hpp"
#include "vwb/records/backup_key_columns.hpp"
#include "vwb/records/record_transaction.hpp"
#include "vwb/records/vwb_connection.hpp"

namespace kestrum::vwb_records {

struct ShareHolderRow {
  std::int64_t rowid = 0;
  std::int64_t earned_bytes = 0;
  std::optional<std::int64_t> decay_started_at;
  friend bool operator==(const ShareHolderRow&, const ShareHolderRow&) = default;
};

struct HeldShare {
  BackupKey32 share_hash{};
  bool proof_wanted = false;
  friend bool operator==(const HeldShare&, const HeldShare&) = default;
};

[[nodiscard]] std::expected<std::optional<ShareHolderRow>, SqliteError>
find_share_holder(VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id,
                  const BackupKey32& share_hash);

// False, writing nothing, when no object carries the share, the holding exists already,
// or the owner has no device.
[[nodiscard]] std::expected<bool, SqliteError> add_share_holder(RecordTransaction& transaction,
                                                                std::int64_t owner_id,
                                                                const BackupKey16& pc_id,
                                                                const BackupKey32& share_hash);

// floor(max(0, log2((others + 1) / divisor)) x size), saturating at 2^63 - 1 (NaN and
// negative values 0): others are the other owners with an object of the share, divisor
// the active holdings less one when that is at least 2, else 1, size the share's size.
[[nodiscard]] std::expected<std::uint64_t, SqliteError>
holder_credit_target(VwbConnection& connection, std::int64_t owner_id,
                     const BackupKey32& share_hash);

// Registers the holding when missing, marks it proved (no decay), and raises its earned
// bytes to the target: the bytes credited (0 when none), none without a holding.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, SqliteError>
record_holder_proof(RecordTransaction& transaction, std::int64_t owner_id, const BackupKey16& pc_id,
                    const BackupKey32& share_hash);

// Starts the holding's decay at now (an earlier start stays); whether it was found.
[[nodiscard]] std::expected<bool, SqliteError> start_holder_decay(RecordTransaction& transaction,
                                                                  std::int64_t owner_id,
                                                                  const BackupKey16& pc_id,
                                                                  const BackupKey32& share_hash);

// Removes the holding (a running decay handed on) and charges the share's size to the
// owner as deducted bytes; whether a row went.
[[nodiscard]] std::expected<bool, SqliteError> remove_share_holder(RecordTransaction& transaction,
                                                                   std::int64_t owner_id,
                                                                   const BackupKey16& pc_id,
                                                                   const BackupKey32& share_hash);

// The PC was seen: its holdings' pc_seen_at = now, each stamped.
[[nodiscard]] std::expected<void, SqliteError>
touch_holder_pcs(RecordTransaction& transaction, std::int64_t owner_id, const BackupKey16& pc_id);

// Active holdings of the share by owners other than `owner_id`: (owner id, PC id) in that
// order, and their username keys (once per holding).
[[nodiscard]] std::expected<std::vector<std::pair<std::int64_t, BackupKey16>>, SqliteError>
other_share_holders(VwbConnection& connection, const BackupKey32& share_hash,
                    std::int64_t owner_id);
[[nodiscard]] std::expected<std::vector<std::string>, SqliteError>
share_holder_users(VwbConnection& connection, const BackupKey32& share_hash, std::int64_t owner_id);

// The shares the owner's PC holds, by share hash, each wanting a proof when it decays, was
// never proved, or has earned less than its current target.
[[nodiscard]] std::expected<std::vector<HeldShare>, SqliteError>
held_shares(VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id);

} // namespace kestrum::vwb_records
