/*
 * Works out how much of an owner's credit is left while ended contributions fade. On the writing
 * side, start_decays and start_decay turn a contribution whose row is about to go into a decay row
 * keyed by a hash of its origin. On the reading side, decayed_earnings takes the five stored
 * totals, walks the decaying contributions and subtracts what they have lost by `now`;
 * pc_storage_status adds the bytes held for one PC. The balance is computed on each call, so it
 * holds only for the `now` and period passed in.
 */
#include "vwb/records/contribution_decay.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "vwb/records/ledger_tallies.hpp"
#include "vwb/records/record_keys.hpp"

namespace kestrum {
namespace {

// Wide enough for the product of any two 64-bit values; __extension__ keeps pedantic builds from
// warning about the non-standard type.
__extension__ typedef __int128 Wide;

// UNION ALL matters: two contributions with equal bytes and the same start are separate losses,
// and a plain UNION would fold them into one. ?1 serves all three branches and is bound once.
constexpr std::string_view kDecayingContributions =
    "SELECT f.earned_bytes, f.decay_started_at FROM backup_fragments f "
    "JOIN backup_devices d ON d.id = f.device_id "
    "WHERE d.owner_id = ?1 AND f.decay_started_at IS NOT NULL "
    "UNION ALL SELECT h.earned_bytes, h.decay_started_at FROM backup_share_holders h "
    "JOIN backup_devices d ON d.id = h.device_id "
    "WHERE d.owner_id = ?1 AND h.decay_started_at IS NOT NULL "
    "UNION ALL SELECT earned_bytes, decay_started_at FROM backup_contribution_decay "
    "WHERE owner_id = ?1";

// Clamps instead of wrapping, so 2^63 comes back as 2^63 - 1 and does not turn negative.
std::int64_t saturate(Wide value) noexcept {
  constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();
  constexpr Wide kMin = std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::clamp(value, kMin, kMax));
}

// ⌊a / b⌋ for b > 0.
Wide floor_divide(Wide a, Wide b) noexcept {
  // C++ division truncates towards zero, so a negative inexact quotient is one too high: -7 / 2
  // gives -3 with remainder -1 and becomes -4, while -8 / 2 stays -4.
  const Wide quotient = a / b;
  return (a % b != 0 && a < 0) ? quotient - 1 : quotient;
}

std::expected<EarningsSummary, SqliteError> owner_totals(VwbConnection& connection,
                                                         std::int64_t owner_id) {
  const std::string sql = fmt::format("SELECT {} FROM backup_owners o {} WHERE o.id = ?1",
                                      kOwnerTotalsColumns, kOwnerTalliesJoin);
  auto statement = connection.bound(sql, owner_id);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto row = (*statement)->step_row(); !row) {
    return std::unexpected(std::move(row.error()));
  }
  EarningsSummary totals;
  // Values are assigned by position, so this order has to match the columns in
  // kOwnerTotalsColumns. The balance stays 0 until decayed_earnings fills it in.
  std::int64_t* fields[] = {&totals.accept, &totals.alias, &totals.assist, &totals.restore,
                            &totals.deducted};
  for (int column = 0; column < 5; ++column) {
    auto value = (*statement)->read_int64(column);
    if (!value) {
      return std::unexpected(std::move(value.error()));
    }
    *fields[column] = *value;
  }
  return totals;
}

} // namespace

BackupKey16 decay_source_key(RecordKind kind, std::string_view record_key,
                             std::int64_t decay_started_at) {
  std::string input;
  input.reserve(kDecaySourceLabel.size() + record_key.size() + 40);
  input.append(kDecaySourceLabel);
  // The zero bytes keep the parts apart, so shifting characters from one part into its neighbour
  // gives different input. Appending a string_view copies no terminator, hence the explicit push.
  input.push_back('\0');
  input.append(record_kind_text(kind));
  input.push_back('\0');
  input.append(record_key);
  input.push_back('\0');
  // With the start in the hash, one record that decays twice from different times yields two keys
  // and so two decay rows.
  input.append(fmt::format_int(decay_started_at).str());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  BackupKey16 key{};
  std::memcpy(key.data(), digest, key.size());
  return key;
}

namespace vwb_records {

std::expected<void, SqliteError> start_decay(RecordTransaction& transaction, RecordKind kind,
                                             std::int64_t row_id, std::int64_t owner_id,
                                             std::int64_t earned_bytes,
                                             std::int64_t decay_started_at, bool local_only) {
  if (earned_bytes <= 0) {
    return {};
  }
  VwbConnection& connection = transaction.connection();
  // The key is read from the row itself, so this has to run before the caller deletes the row or
  // changes what its key is built from.
  auto source = record_key(connection, kind, row_id);
  if (!source || !*source) {
    return source ? std::expected<void, SqliteError>() : std::unexpected(std::move(source.error()));
  }
  auto owner = record_key(connection, RecordKind::Owner, owner_id);
  if (!owner || !*owner) {
    return owner ? std::expected<void, SqliteError>() : std::unexpected(std::move(owner.error()));
  }
  const BackupKey16 source_key = decay_source_key(kind, (*source)->record_key, decay_started_at);
  // The owner's key is part of the decay row's key, so the same contribution credited to two
  // owners makes two separate records.
  const std::string decay_key = (*owner)->record_key + ' ' + hex_encode(key_bytes(source_key));
  // Without this check a repeated call could bring back a decay that was already settled, and the
  // owner would be charged for the same loss twice.
  auto tombstone = tombstone_revision(connection, RecordKind::Decay, decay_key);
  if (!tombstone || *tombstone) {
    return tombstone ? std::expected<void, SqliteError>()
                     : std::unexpected(std::move(tombstone.error()));
  }
  auto inserted = connection.first_int64(
      "INSERT OR IGNORE INTO backup_contribution_decay (owner_id, earned_bytes, decay_started_at, "
      "source_key) VALUES (?1, ?2, ?3, ?4) RETURNING id",
      owner_id, earned_bytes, decay_started_at, as_blob(key_bytes(source_key)));
  if (!inserted || !*inserted) {
    // No row back: the owner already has this one.
    return inserted ? std::expected<void, SqliteError>()
                    : std::unexpected(std::move(inserted.error()));
  }
  if (!local_only) {
    transaction.note_change(record_change::Decay{**inserted});
  }
  return {};
}

std::expected<void, SqliteError> start_decays(RecordTransaction& transaction, RecordKind kind,
                                              std::span<const DecayRow> rows, bool local_only) {
  for (const DecayRow& row : rows) {
    if (!row.decay_started_at) {
      continue;
    }
    // A failure ends the loop with the decays of earlier rows already written; undoing them is up
    // to the caller's transaction.
    if (auto started = start_decay(transaction, kind, row.id, row.owner_id, row.earned_bytes,
                                   *row.decay_started_at, local_only);
        !started) {
      return started;
    }
  }
  return {};
}

std::expected<EarningsSummary, SqliteError> decayed_earnings(VwbConnection& connection,
                                                             std::int64_t owner_id,
                                                             std::int64_t now,
                                                             std::int64_t decay_period) {
  auto totals = owner_totals(connection, owner_id);
  if (!totals) {
    return totals;
  }
  auto statement = connection.bound(kDecayingContributions, owner_id);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  // The sum below is divided by the period, so zero or a negative value must not get through.
  const Wide period = decay_period >= 2 ? decay_period : 1;
  Wide decayed = 0;
  for (;;) {
    auto stepped = (*statement)->step();
    if (!stepped) {
      return std::unexpected(std::move(stepped.error()));
    }
    if (!*stepped) {
      break;
    }
    auto earned = (*statement)->read_int64(0);
    auto started = (*statement)->read_int64(1);
    if (!earned || !started) {
      return std::unexpected(!earned ? earned.error() : started.error());
    }
    // Widened before subtracting, so extreme times cannot overflow. The clamp makes a start later
    // than `now` lose nothing and one older than the period lose its full amount but no more.
    const Wide elapsed = static_cast<Wide>(now) - static_cast<Wide>(*started);
    decayed += static_cast<Wide>(*earned) * std::clamp<Wide>(elapsed, 0, period);
  }
  const Wide net = static_cast<Wide>(totals->accept) + totals->alias + totals->assist -
                   totals->restore - totals->deducted;
  // Losses are summed multiplied by the period, so there is one rounding at the end. With net 100,
  // period 4 and contributions of 10 and 5, each 1 second old, decayed is 15 and (400 - 15) / 4 =
  // 96.25 gives 96; rounding each loss up by itself would give 95.
  totals->balance = saturate(floor_divide(period * net - decayed, period));
  return totals;
}

std::expected<PcStorageStatus, SqliteError>
pc_storage_status(VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id,
                  std::int64_t now, std::int64_t decay_period) {
  // SUM over no rows is NULL, which COALESCE turns into 0, and an aggregate without GROUP BY
  // yields one row, so a PC without fragments reads as 0 bytes.
  auto statement =
      connection.bound("SELECT COALESCE(SUM(f.size_bytes), 0) FROM backup_fragments f "
                       "JOIN backup_devices d ON d.id = f.device_id "
                       "WHERE d.owner_id = ?1 AND d.pc_id = ?2 AND f.absent_at IS NULL",
                       owner_id, as_blob(key_bytes(pc_id)));
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto row = (*statement)->step_row(); !row) {
    return std::unexpected(std::move(row.error()));
  }
  auto held = (*statement)->read_int64(0);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  // Cast straight to unsigned, a negative sum would become a huge amount: -1 would read as 2^64 -
  // 1.
  const std::uint64_t held_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(*held, 0));
  // Covers the whole owner, not just this PC. It is also the step where an unknown owner fails,
  // since the sum above succeeds without one.
  auto earnings = decayed_earnings(connection, owner_id, now, decay_period);
  if (!earnings) {
    return std::unexpected(std::move(earnings.error()));
  }
  return PcStorageStatus{held_bytes, *earnings};
}

} // namespace vwb_records
} // namespace kestrum
