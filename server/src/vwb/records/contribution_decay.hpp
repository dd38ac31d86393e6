#pragma once

// Contribution decay: the credit an owner earned for storing other owners' fragments and
// holding shared files does not vanish when the contribution ends; it decays linearly to
// zero over a period (the callers pass 90 days), counting earned x (1 - elapsed / period)
// meanwhile, and the owner pass later settles it into the owner's deducted bytes.
//
// A decaying contribution is a fragment or share-holder row whose decay_started_at is set
// (counted for the owner of the holding device), or a backup_contribution_decay row,
// which start_decay makes when the row that earned it goes away or changes owner. That
// row's source key is the first 16 bytes of SHA-256 over
//   "kestrum-vwb-decay-source-v1" 0x00 <kind text> 0x00 <record key> 0x00 <start in decimal>
// so every linked server derives the same row for the same contribution (the label is
// fixed for ever: changing it would split the replicated rows).
//
// Blocking; start_decay runs in the caller's RecordTransaction, the reads on a connection.
// Every SQLite error is returned unchanged.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "persistence/sqlite/sqlite.hpp"
#include "vwb/records/backup_key_columns.hpp"
#include "vwb/records/record_change.hpp"
#include "vwb/records/record_transaction.hpp"
#include "vwb/records/row_reader.hpp"
#include "vwb/records/vwb_connection.hpp"

namespace kestrum {

inline constexpr std::string_view kDecaySourceLabel = "kestrum-vwb-decay-source-v1";
// The decay period the registry's callers pass: 90 days.
inline constexpr std::int64_t kContributionDecayPeriod = 7'776'000;

[[nodiscard]] BackupKey16 decay_source_key(RecordKind kind, std::string_view record_key,
                                           std::int64_t decay_started_at);

// An owner's five totals (own columns plus all servers' tallies) and its balance: earned
// (accept + alias + assist) minus spent (restore + deducted) minus what its decaying
// contributions have lost so far, rounded towards minus infinity.
struct EarningsSummary {
  std::int64_t accept = 0;
  std::int64_t alias = 0;
  std::int64_t assist = 0;
  std::int64_t restore = 0;
  std::int64_t deducted = 0;
  std::int64_t balance = 0;
  friend bool operator==(const EarningsSummary&, const EarningsSummary&) = default;
};

// The bytes the owner's device for one PC holds for others (present fragments only),
// with the owner's summary.
struct PcStorageStatus {
  std::uint64_t held_bytes = 0;
  EarningsSummary earnings;
  friend bool operator==(const PcStorageStatus&, const PcStorageStatus&) = default;
};

namespace vwb_records {

// Turns `earned_bytes` of the `kind` row `row_id` (a fragment or a holding), decaying
// since `decay_started_at`, into a decay row of `owner_id`. Nothing happens (success) when
// nothing was earned, the row or the owner is gone, the decay row's key has a tombstone
// (it was settled), or the owner already has that row. A new row is noted as a Decay
// change unless `local_only` (a transition every server makes by itself). The row that
// started decaying is left to the caller.
[[nodiscard]] std::expected<void, SqliteError>
start_decay(RecordTransaction& transaction, RecordKind kind, std::int64_t row_id,
            std::int64_t owner_id, std::int64_t earned_bytes, std::int64_t decay_started_at,
            bool local_only);

// start_decay of `kind` for each row whose decay has started, credited to the row's owner.
[[nodiscard]] std::expected<void, SqliteError> start_decays(RecordTransaction& transaction,
                                                            RecordKind kind,
                                                            std::span<const DecayRow> rows,
                                                            bool local_only);

// A missing owner is NoRows. A period below 2 counts as 1 second.
[[nodiscard]] std::expected<EarningsSummary, SqliteError>
decayed_earnings(VwbConnection& connection, std::int64_t owner_id, std::int64_t now,
                 std::int64_t decay_period);

[[nodiscard]] std::expected<PcStorageStatus, SqliteError>
pc_storage_status(VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id,
                  std::int64_t now, std::int64_t decay_period);

} // namespace vwb_records
} // namespace kestrum
