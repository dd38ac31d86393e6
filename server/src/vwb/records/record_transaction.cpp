#include "vwb/records/record_transaction.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "vwb/records/record_keys.hpp"

namespace kestrum {
namespace {

constexpr std::int64_t kMaxRevision = std::numeric_limits<std::int64_t>::max();

// The revision never wraps: at the maximum the row keeps it. Decay rows have no
// revision, and no statement.
std::string_view stamp_sql(RecordKind kind) {
  static const RecordKindStatements statements(
      "UPDATE ", " SET sync_revision = MAX(?2, CASE WHEN sync_revision < 9223372036854775807 "
                 "THEN sync_revision + 1 ELSE sync_revision END) WHERE ");
  return record_kind_has_revision(kind) ? statements[kind] : std::string_view();
}

std::string_view lift_sql(RecordKind kind) {
  static const RecordKindStatements statements("UPDATE ",
                                               " SET sync_revision = MAX(sync_revision, ?2) WHERE ");
  return record_kind_has_revision(kind) ? statements[kind] : std::string_view();
}

// The revision of the tombstone it removed, if there was one.
std::expected<std::optional<std::int64_t>, SqliteError>
take_tombstone(VwbConnection& connection, RecordKind kind, std::string_view record_key) {
  return connection.first_int64("DELETE FROM backup_sync_tombstones WHERE kind = ?1 AND "
                                "record_key = ?2 RETURNING sync_revision",
                                record_kind_text(kind), record_key);
}

} // namespace

std::int64_t saturating_revision_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? kMaxRevision : 0;
  }
  return sum;
}

std::expected<RecordTransaction, SqliteError> RecordTransaction::begin(VwbConnection& connection,
                                                                       std::int64_t now) {
  auto transaction = Transaction::immediate(connection.raw());
  if (!transaction) {
    return std::unexpected(std::move(transaction.error()));
  }
  return RecordTransaction(connection, std::move(*transaction), now);
}

std::int64_t RecordTransaction::revision_clock() const noexcept {
  std::int64_t clock = 0;
  if (__builtin_mul_overflow(now_, std::int64_t{1000}, &clock)) {
    return now_ > 0 ? kMaxRevision : 0;
  }
  return std::max<std::int64_t>(clock, 0);
}

std::expected<std::vector<RecordChange>, SqliteError> RecordTransaction::commit() {
  if (auto committed = transaction_->commit(); !committed) {
    transaction_.reset(); // rolls back
    changes_.clear();
    return std::unexpected(std::move(committed.error()));
  }
  transaction_.reset();
  std::vector<RecordChange> changes = std::move(changes_);
  changes_.clear();
  std::stable_sort(changes.begin(), changes.end());
  changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
  return changes;
}

std::expected<void, SqliteError> RecordTransaction::stamp(RecordKind kind, std::int64_t id) {
  if (auto updated = connection_->run(stamp_sql(kind), id, revision_clock()); !updated) {
    return updated;
  }
  note_change(stamped_change(kind, id));
  return {};
}

std::expected<void, SqliteError> RecordTransaction::stamp_each(RecordKind kind,
                                                               std::span<const std::int64_t> ids) {
  for (const std::int64_t id : ids) {
    if (auto stamped = stamp(kind, id); !stamped) {
      return stamped;
    }
  }
  return {};
}

std::expected<void, SqliteError> RecordTransaction::stamp_inserted(RecordKind kind,
                                                                   std::int64_t id) {
  auto key = vwb_records::record_key(*connection_, kind, id);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  if (*key) {
    auto removed = take_tombstone(*connection_, kind, (*key)->record_key);
    if (!removed) {
      return std::unexpected(std::move(removed.error()));
    }
    if (*removed) {
      if (auto lifted = connection_->run(lift_sql(kind), id, saturating_revision_add(**removed, 1));
          !lifted) {
        return lifted;
      }
    }
  }
  return stamp(kind, id);
}

std::expected<bool, SqliteError> RecordTransaction::delete_with_tombstone(RecordKind kind,
                                                                          std::int64_t id) {
  auto key = vwb_records::record_key(*connection_, kind, id);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  if (*key) {
    const std::int64_t revision =
        std::max(saturating_revision_add((*key)->revision, 1), revision_clock());
    if (auto written = write_tombstone(kind, (*key)->record_key, revision); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  auto deleted = vwb_records::delete_row(*connection_, kind, id);
  if (!deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  return *deleted > 0;
}

std::expected<void, SqliteError> RecordTransaction::write_tombstone(RecordKind kind,
                                                                    std::string_view record_key,
                                                                    std::int64_t revision) {
  if (auto ran = connection_->run(
          "INSERT INTO backup_sync_tombstones (kind, record_key, sync_revision, deleted_at) "
          "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(kind, record_key) DO UPDATE SET "
          "sync_revision = MAX(sync_revision, excluded.sync_revision), deleted_at = "
          "excluded.deleted_at",
          record_kind_text(kind), record_key, revision, now_);
      !ran) {
    return ran;
  }
  note_change(record_change::Tombstone{kind, std::string(record_key)});
  return {};
}

} // namespace kestrum
