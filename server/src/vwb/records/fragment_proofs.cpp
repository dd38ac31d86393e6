#include "vwb/records/fragment_proofs.hpp"

#include <utility>

#include "vwb/records/contribution_decay.hpp"
#include "vwb/records/ledger_tallies.hpp"
#include "vwb/records/row_reader.hpp"

namespace kestrum::vwb_records {
namespace {

std::expected<std::optional<ProofTarget>, SqliteError> proof_target(VwbConnection& connection,
                                                                    std::string_view sql,
                                                                    std::int64_t device_id,
                                                                    std::int64_t offset) {
  const auto read = [](RowReader& row) {
    ProofTarget target{row.int64(0), row.key32(1), row.count(2), 0};
    const std::optional<std::int64_t> block = row.optional_int64(3);
    target.block = block && *block > 0 ? static_cast<std::uint64_t>(*block) : 0;
    return target;
  };
  return offset < 0 ? read_first_row(connection, sql, read, device_id)
                    : read_first_row(connection, sql, read, device_id, offset);
}

// Runs `sql` (?1 the fragment id, ?2 the transaction's now) and stamps the fragment's
// sync revision, as every change of a replicated row must be.
std::expected<void, SqliteError> update_fragment_at_now(RecordTransaction& transaction,
                                                        std::string_view sql,
                                                        std::int64_t fragment_id) {
  if (auto updated = transaction.connection().run(sql, fragment_id, transaction.now()); !updated) {
    return updated;
  }
  return transaction.stamp(RecordKind::Fragment, fragment_id);
}

} // namespace

std::expected<std::optional<ProofTarget>, SqliteError> next_pending_proof(VwbConnection& connection,
                                                                          std::int64_t device_id) {
  return proof_target(
      connection,
      "SELECT id, merkle_root, size_bytes, pending_proof_block FROM backup_fragments "
      "WHERE device_id = ?1 AND pending_proof_block IS NOT NULL ORDER BY id LIMIT 1",
      device_id, -1);
}

std::expected<std::uint64_t, SqliteError> device_fragment_count(VwbConnection& connection,
                                                                std::int64_t device_id) {
  auto count = connection.first_int64("SELECT COUNT(*) FROM backup_fragments WHERE device_id = ?1",
                                      device_id);
  if (!count) {
    return std::unexpected(std::move(count.error()));
  }
  return static_cast<std::uint64_t>(std::max<std::int64_t>(count->value_or(0), 0));
}

std::expected<std::optional<ProofTarget>, SqliteError>
fragment_at_offset(VwbConnection& connection, std::int64_t device_id, std::uint64_t offset) {
  return proof_target(connection,
                      "SELECT id, merkle_root, size_bytes, NULL FROM backup_fragments "
                      "WHERE device_id = ?1 ORDER BY merkle_root LIMIT 1 OFFSET ?2",
                      device_id, bound_amount(offset));
}

std::expected<void, SqliteError> record_proof_block(RecordTransaction& transaction,
                                                    std::int64_t fragment_id, std::uint64_t block,
                                                    bool unanswered, std::int32_t threshold) {
  VwbConnection& connection = transaction.connection();
  if (!unanswered) {
    if (auto noted =
            connection.run("UPDATE backup_fragments SET pending_proof_block = ?2 WHERE id = ?1",
                           fragment_id, bound_amount(block));
        !noted) {
      return noted;
    }
  } else {
    if (auto counted = connection.run(
            "UPDATE backup_fragments SET pending_proof_block = ?2, unanswered_disconnects = "
            "unanswered_disconnects + 1 WHERE id = ?1",
            fragment_id, bound_amount(block));
        !counted) {
      return counted;
    }
    if (auto absent = connection.run(
            "UPDATE backup_fragments SET absent_at = COALESCE(absent_at, ?2), decay_started_at = "
            "COALESCE(decay_started_at, ?2) WHERE id = ?1 AND unanswered_disconnects >= ?3",
            fragment_id, transaction.now(), threshold);
        !absent) {
      return absent;
    }
  }
  return transaction.stamp(RecordKind::Fragment, fragment_id);
}

std::expected<void, SqliteError> mark_challenge_unanswered(RecordTransaction& transaction,
                                                           std::int64_t fragment_id) {
  return update_fragment_at_now(
      transaction,
      "UPDATE backup_fragments SET absent_at = COALESCE(absent_at, ?2), decay_started_at = "
      "COALESCE(decay_started_at, ?2) WHERE id = ?1",
      fragment_id);
}

std::expected<void, SqliteError> mark_fragment_proved(RecordTransaction& transaction,
                                                      std::int64_t fragment_id) {
  return update_fragment_at_now(
      transaction,
      "UPDATE backup_fragments SET last_proved_at = ?2, absent_at = NULL, decay_started_at = "
      "NULL, pending_proof_block = NULL, unanswered_disconnects = 0 WHERE id = ?1",
      fragment_id);
}

std::expected<void, SqliteError> mark_fragment_absent(RecordTransaction& transaction,
                                                      std::int64_t fragment_id) {
  return update_fragment_at_now(
      transaction,
      "UPDATE backup_fragments SET absent_at = COALESCE(absent_at, ?2), decay_started_at = "
      "COALESCE(decay_started_at, ?2), pending_proof_block = NULL, unanswered_disconnects = 0 "
      "WHERE id = ?1",
      fragment_id);
}

std::expected<bool, SqliteError> remove_lost_fragment(RecordTransaction& transaction,
                                                      std::int64_t fragment_id) {
  VwbConnection& connection = transaction.connection();
  std::int64_t owner_id = 0;
  std::int64_t earned = 0;
  std::optional<std::int64_t> started;
  std::uint64_t size = 0;
  {
    auto found = connection.first_row("SELECT d.owner_id, f.earned_bytes, f.decay_started_at, "
                                      "f.size_bytes FROM backup_fragments f "
                                      "JOIN backup_devices d ON d.id = f.device_id WHERE f.id = ?1",
                                      fragment_id);
    if (!found || !*found) {
      return found ? std::expected<bool, SqliteError>(false)
                   : std::unexpected(std::move(found.error()));
    }
    RowReader row(***found);
    owner_id = row.int64(0);
    earned = row.int64(1);
    started = row.optional_int64(2);
    size = row.count(3);
    if (auto read = row.finish(); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  if (started) {
    if (auto decayed = start_decay(transaction, RecordKind::Fragment, fragment_id, owner_id, earned,
                                   *started, false);
        !decayed) {
      return std::unexpected(std::move(decayed.error()));
    }
  }
  if (auto deleted = transaction.delete_with_tombstone(RecordKind::Fragment, fragment_id);
      !deleted) {
    return deleted;
  }
  if (auto charged = add_tally(transaction, owner_id, TallyKind::Deducted, bound_amount(size));
      !charged) {
    return std::unexpected(std::move(charged.error()));
  }
  return true;
}

} // namespace kestrum::vwb_records
