#pragma once

// Proof bookkeeping of fragments: which fragment of a device to challenge, the open
// challenge and the departures that leave it unanswered, and the verdicts. A fragment
// that stops answering becomes absent and starts its decay (both keeping their first
// times); a proof restores it (earned bytes unchanged); a lost fragment is removed and its
// size charged to the holder's owner. Every update stamps the fragment, whether or not it
// matched a row. In the caller's RecordTransaction; SQLite errors are returned as they are.

#include <cstdint>
#include <expected>
#include <optional>

#include "persistence/sqlite/sqlite.hpp"
#include "vwb/records/backup_key_columns.hpp"
#include "vwb/records/record_transaction.hpp"
#include "vwb/records/vwb_connection.hpp"

namespace kestrum::vwb_records {

inline constexpr std::uint64_t kProofBlockBytes = 16384;

struct ProofTarget {
  std::int64_t id = 0;
  BackupKey32 merkle_root{};
  std::uint64_t size_bytes = 0;
  std::uint64_t block = 0; // the open challenge's block; 0 for a fresh pick
  friend bool operator==(const ProofTarget&, const ProofTarget&) = default;
};

// The device's open challenge with the lowest fragment id.
[[nodiscard]] std::expected<std::optional<ProofTarget>, SqliteError>
next_pending_proof(VwbConnection& connection, std::int64_t device_id);
[[nodiscard]] std::expected<std::uint64_t, SqliteError>
device_fragment_count(VwbConnection& connection, std::int64_t device_id);
// The device's fragment at `offset` in Merkle-root order.
[[nodiscard]] std::expected<std::optional<ProofTarget>, SqliteError>
fragment_at_offset(VwbConnection& connection, std::int64_t device_id, std::uint64_t offset);

// Notes an open challenge; `unanswered` (the device went away) also counts a departure,
// and at `threshold` departures the fragment becomes absent and starts its decay.
[[nodiscard]] std::expected<void, SqliteError>
record_proof_block(RecordTransaction& transaction, std::int64_t fragment_id, std::uint64_t block,
                   bool unanswered, std::int32_t threshold);
// A challenge left unanswered past its deadline while the device stayed: absent and
// decaying from now unless already so; the open block and departures stay as they are.
[[nodiscard]] std::expected<void, SqliteError>
mark_challenge_unanswered(RecordTransaction& transaction, std::int64_t fragment_id);
[[nodiscard]] std::expected<void, SqliteError> mark_fragment_proved(RecordTransaction& transaction,
                                                                    std::int64_t fragment_id);
[[nodiscard]] std::expected<void, SqliteError> mark_fragment_absent(RecordTransaction& transaction,
                                                                    std::int64_t fragment_id);
// Whether the fragment existed and went.
[[nodiscard]] std::expected<bool, SqliteError> remove_lost_fragment(RecordTransaction& transaction,
                                                                    std::int64_t fragment_id);

} // namespace kestrum::vwb_records
