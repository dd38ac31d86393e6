/*
 * Folds three queries into maps and joins them at the end into one figure set per username. The
 * first pass sums each owner row's tallies and keeps a single winning owner id per username. The
 * next two gather stored bytes and decay by owner id for the rows they find, whether or not that
 * owner won. The final loop looks up just the winners' ids, so what belongs to a losing row of the
 * same username is not counted. A failure in any pass returns at once, without partial records.
 */
#include "vwb/records/admin_records.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "vwb/records/ledger_tallies.hpp"
#include "vwb/records/row_reader.hpp"

namespace kestrum::vwb_records {

namespace {

// The owner row currently winning its username. Assist and restore stay apart from the balance
// because the listing also reports them on their own.
struct KeptOwner {
  std::int64_t id = 0;
  std::int64_t seen = 0;
  VwbWide earned_minus_spent = 0;
  std::int64_t assist = 0;
  std::int64_t restore = 0;
};

// Turns 0, 1 and negative periods into 1. backup_score divides by this value and decay_cost uses
// it as the upper bound of a clamp starting at 0, so neither may see less than 1, and both must
// apply the same rule for their results to fit together.
std::int64_t effective_period(std::int64_t decay_period) noexcept {
  return decay_period >= 2 ? decay_period : 1;
}

} // namespace

VwbWide decay_cost(std::int64_t earned, std::int64_t start, std::int64_t now,
                    std::int64_t decay_period) noexcept {
  // Widening `now` before the subtraction keeps extreme times from overflowing. With earned 100,
  // start 50, now 80 and period 20, the 30 elapsed are cut to 20 and the cost is 2000; a start
  // after `now` costs 0.
  const VwbWide elapsed =
      std::clamp<VwbWide>(static_cast<VwbWide>(now) - start, 0, effective_period(decay_period));
  return static_cast<VwbWide>(earned) * elapsed;
}

std::int64_t backup_score(VwbWide earned_minus_spent, VwbWide decayed,
                          std::int64_t decay_period) noexcept {
  const VwbWide period = effective_period(decay_period);
  // Costs are still multiplied by the period, so the balance is scaled up too and the division
  // comes last, rounding once for the whole sum instead of once per fragment.
  const VwbWide numerator = period * earned_minus_spent - decayed;
  VwbWide quotient = numerator / period;
  // C++ division truncates towards zero. With period 10, balance 0 and decayed 5, -5 / 10 gives 0
  // with a remainder, so the result is lowered to -1.
  if (numerator % period != 0 && numerator < 0) {
    --quotient; // towards minus infinity
  }
  return static_cast<std::int64_t>(
      std::clamp<VwbWide>(quotient, std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max()));
}

std::expected<std::map<std::string, BackupFigures>, SqliteError>
admin_records(VwbConnection& connection, const std::set<std::int64_t>& connected_owners,
              std::int64_t now, std::int64_t decay_period) {
  std::string owners_sql = "SELECT o.id, o.username_key, o.last_seen_at, ";
  owners_sql.append(kOwnerTotalsColumns);
  owners_sql.append(" FROM backup_owners o ");
  owners_sql.append(kOwnerTalliesJoin);

  std::map<std::string, KeptOwner> kept;
  {
    auto statement = connection.cached(owners_sql);
    if (!statement) {
      return std::unexpected(std::move(statement.error()));
    }
    auto walked = each_row(**statement, [&](RowReader& row) -> std::expected<void, SqliteError> {
      const std::int64_t id = row.int64(0);
      std::string username = row.text(1);
      const std::int64_t last_seen = row.int64(2);
      const VwbWide accept = row.int64(3);
      const VwbWide alias = row.int64(4);
      const std::int64_t assist = row.int64(5);
      const std::int64_t restore = row.int64(6);
      const VwbWide deducted = row.int64(7);
      // A connected owner whose stored time is later than `now` keeps the later time, so being
      // connected never moves an owner back.
      const std::int64_t seen =
          connected_owners.contains(id) && now >= last_seen ? now : last_seen;
      KeptOwner candidate{id, seen, accept + alias + assist - restore - deducted, assist, restore};
      // The username is moved in only when the key is new; otherwise the slot holds the earlier
      // row for the comparison below, where the id breaks equal times.
      auto [slot, inserted] = kept.try_emplace(std::move(username), candidate);
      if (!inserted &&
          std::pair(candidate.seen, candidate.id) > std::pair(slot->second.seen, slot->second.id)) {
        slot->second = candidate;
      }
      return {};
    });
    if (!walked) {
      return std::unexpected(std::move(walked.error()));
    }
  }

  std::unordered_map<std::int64_t, std::int64_t> stored;
  {
    // Owners without present fragments give no row here and end up with usage 0 in the final loop.
    auto statement = connection.cached(
        "SELECT d.owner_id, SUM(f.size_bytes) FROM backup_fragments f JOIN backup_devices d ON "
        "d.id = f.device_id WHERE f.absent_at IS NULL GROUP BY d.owner_id");
    if (!statement) {
      return std::unexpected(std::move(statement.error()));
    }
    auto walked = each_row(**statement, [&](RowReader& row) -> std::expected<void, SqliteError> {
      const std::int64_t owner = row.int64(0);
      stored[owner] = row.int64(1);
      return {};
    });
    if (!walked) {
      return std::unexpected(std::move(walked.error()));
    }
  }

  std::unordered_map<std::int64_t, VwbWide> decayed;
  {
    // UNION ALL is needed: two contributions with the same owner, amount and start are separate
    // losses, and plain UNION would merge them into one. The products are summed in C++ because
    // they can exceed SQLite's 64-bit integers.
    auto statement = connection.bound(
        "SELECT d.owner_id, f.earned_bytes, f.decay_started_at FROM backup_fragments f JOIN "
        "backup_devices d ON d.id = f.device_id WHERE f.decay_started_at IS NOT NULL "
        "UNION ALL SELECT d.owner_id, h.earned_bytes, h.decay_started_at FROM "
        "backup_share_holders h JOIN backup_devices d ON d.id = h.device_id WHERE "
        "h.decay_started_at IS NOT NULL "
        "UNION ALL SELECT owner_id, earned_bytes, decay_started_at FROM backup_contribution_decay");
    if (!statement) {
      return std::unexpected(std::move(statement.error()));
    }
    auto walked = each_row(**statement, [&](RowReader& row) -> std::expected<void, SqliteError> {
      const std::int64_t owner = row.int64(0);
      const std::int64_t earned = row.int64(1);
      const std::int64_t start = row.int64(2);
      decayed[owner] += decay_cost(earned, start, now, decay_period);
      return {};
    });
    if (!walked) {
      return std::unexpected(std::move(walked.error()));
    }
  }

  std::map<std::string, BackupFigures> records;
  for (auto& [username, owner] : kept) {
    const auto usage = stored.find(owner.id);
    const auto cost = decayed.find(owner.id);
    BackupFigures record;
    // A negative sum becomes 0 before the cast, which would otherwise turn it into a huge unsigned
    // number.
    record.usage = usage == stored.end()
                       ? 0
                       : static_cast<std::uint64_t>(std::max<std::int64_t>(usage->second, 0));
    record.assist = owner.assist;
    record.restore = owner.restore;
    record.score = backup_score(owner.earned_minus_spent,
                                cost == decayed.end() ? 0 : cost->second, decay_period);
    records.emplace(username, record);
  }
  return records;
}

} // namespace kestrum::vwb_records
